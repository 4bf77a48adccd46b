// fetchwell-cli as a user runs it: exit codes, messages, and stops that leave a partial file
// which resumes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/TFileStream.h"
#include "tests/engine/CliRun.h"
#include "tests/engine/EngineTestSupport.h"
#include "tests/support/TNginxMirror.h"
#include "tests/support/TScopedEnvironment.h"
#include "tests/support/TTestCa.h"
#include "tests/support/TTestMirror.h"
#include "tests/support/WaitFor.h"

namespace fetchwell::test {
namespace {

using namespace std::chrono_literals;

class Cli : public ::testing::Test {
 protected:
  // A mirror that passes the probe for the built-in target: a sparse file of its size (its
  // zero blocks then fail verification, which these tests do not need to pass).
  TTestMirror& SparseMirror(TMirrorFaults faults = {}) {
    const std::string served = sandbox_.File("served.exe");
    if (!FileExists(served)) {
      TFileStream file(served, TFileMode::CreateReplacing);
      file.Truncate(TargetFileSize);
    }
    mirror_ = std::make_unique<TTestMirror>(
        TMirrorOptions{.Path = "/ef/x.exe", .FilePath = served, .Faults = faults});
    mirror_->Start();
    return *mirror_;
  }
  std::string Folder() const { return sandbox_.File("target"); }
  std::string FinalPath() const { return Folder() + "/" + std::string(TargetFileName); }
  std::string PartialPath() const { return FinalPath() + std::string(PartialSuffix); }

  TScratchFolder sandbox_;
  std::unique_ptr<TTestMirror> mirror_;
};

TEST_F(Cli, HelpDocumentsTheOptionsAndExitCodes) {
  TCliRun run(sandbox_, {"--help"});
  ASSERT_EQ(run.Wait(), 0);
  const std::string out = run.Out();
  for (const char* text : {"--mirror URL", "--quiet", "FOLDER", "130", "143"}) {
    EXPECT_NE(out.find(text), std::string::npos) << text;
  }
}

TEST_F(Cli, VersionIsTheProjectsAndHelpShowsIt) {
  TCliRun version(sandbox_, {"--version"});
  ASSERT_EQ(version.Wait(), 0);
  EXPECT_EQ(version.Out(), std::string("fetchwell-cli ") + FETCHWELL_VERSION + "\n");
  TCliRun help(sandbox_, {"--help"});
  ASSERT_EQ(help.Wait(), 0);
  EXPECT_NE(help.Out().find(FETCHWELL_VERSION), std::string::npos) << help.Out();
}

struct TBadMirrorCase {
  const char* Name;
  const char* Url;
};

void PrintTo(const TBadMirrorCase& value, std::ostream* out) {
  *out << value.Name;
}

class CliBadMirror : public Cli, public ::testing::WithParamInterface<TBadMirrorCase> {};

// A good mirror comes first: the bad one after it must still stop the run before any request.
TEST_P(CliBadMirror, IsRefusedByNameBeforeAnythingIsFetched) {
  TTestMirror& mirror = SparseMirror();
  TCliRun run(sandbox_,
              {"--quiet", "--mirror", mirror.Url(), "--mirror", GetParam().Url, Folder()});
  EXPECT_EQ(run.Wait(), 2);
  EXPECT_NE(run.Err().find(std::string("\"") + GetParam().Url + "\""), std::string::npos)
      << run.Err();
  EXPECT_EQ(mirror.RequestCount(), 0);
  EXPECT_FALSE(FileExists(Folder())) << "nothing is created for a refused command line";
}

INSTANTIATE_TEST_SUITE_P(EachValue, CliBadMirror,
                         ::testing::Values(TBadMirrorCase{"OtherScheme", "ftp://x/y"},
                                           TBadMirrorCase{"Words", "not a url"},
                                           TBadMirrorCase{"NoHost", "http://"},
                                           TBadMirrorCase{"EmptyHost", "http:///path"},
                                           TBadMirrorCase{"Relative", "/ef/x.exe"},
                                           TBadMirrorCase{"BadPort", "http://127.0.0.1:99999/x"},
                                           TBadMirrorCase{"Empty", ""}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(Cli, WrongUsageExitsTwoWithAMessage) {
  TCliRun run(sandbox_, {"--quiet"});
  EXPECT_EQ(run.Wait(), 2);
  EXPECT_NE(run.Err().find("FOLDER is missing"), std::string::npos);
}

// Each mirror fails in its own way; stderr names every one with its reason, in list order,
// a repeated URL once.
TEST_F(Cli, NoUsableMirrorExitsOneNamingEachMirrorsReason) {
  TTestMirror& missing = SparseMirror({.NotFound = true});
  std::vector<std::unique_ptr<TTestMirror>> others;
  for (const TMirrorFaults& faults :
       {TMirrorFaults{.Refuse = TRefuseMode::CloseListener},
        TMirrorFaults{.WrongContentLength = true}, TMirrorFaults{.Stall = true}}) {
    others.push_back(std::make_unique<TTestMirror>(TMirrorOptions{
        .Path = "/ef/x.exe", .FilePath = sandbox_.File("served.exe"), .Faults = faults}));
    others.back()->Start();
  }
  const std::string refused = others[0]->Url();
  const std::string wrongSize = others[1]->Url();
  const std::string silent = others[2]->Url();
  TCliRun run(sandbox_, {"--quiet", "--mirror", missing.Url(), "--mirror", refused, "--mirror",
                         wrongSize, "--mirror", silent, "--mirror", missing.Url(), Folder()});
  EXPECT_EQ(run.Wait(), 1);
  const auto line = [](const std::string& url, const std::string& why) {
    return "  " + url + ": " + why + "\n";
  };
  const std::string sizes =
      "size " + std::to_string(TargetFileSize - 1) + ", expected " + std::to_string(TargetFileSize);
  EXPECT_EQ(run.Err(), "Connection failed!\n" + line(missing.Url(), "HTTP 404") +
                           line(refused, "refused") + line(wrongSize, sizes) +
                           line(silent, "timed out"));
  EXPECT_FALSE(FileExists(PartialPath()));
}

// Mirrors that fail before their first block: one verdict line each on stdout in list order
// (a repeated URL once), nothing on a stderr that is not a terminal, exit 1.
TEST_F(Cli, CheckMirrorsNamesEachBadMirrorWithItsReason) {
  TTestMirror& missing = SparseMirror({.NotFound = true});
  TTestMirror wrongSize(TMirrorOptions{.Path = "/ef/x.exe",
                                       .FilePath = sandbox_.File("served.exe"),
                                       .Faults = {.WrongContentLength = true}});
  TTestMirror refusing(TMirrorOptions{.Faults = {.Refuse = TRefuseMode::CloseListener}});
  wrongSize.Start();
  refusing.Start();
  TCliRun run(sandbox_, {"--check-mirrors", "--mirror", wrongSize.Url(), "--mirror", missing.Url(),
                         "--mirror", wrongSize.Url(), "--mirror", refusing.Url()});
  EXPECT_EQ(run.Wait(), 1);
  const std::string sizes =
      "size " + std::to_string(TargetFileSize - 1) + ", expected " + std::to_string(TargetFileSize);
  EXPECT_EQ(run.Out().rfind("bad " + wrongSize.Url() + " " + sizes + "\n" + "bad " + missing.Url() +
                                " HTTP 404\n" + "bad " + refusing.Url() + " unreachable: ",
                            0),
            0u)
      << run.Out();
  const std::string out = run.Out();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << out;
  EXPECT_EQ(run.Err(), "");
  EXPECT_EQ(wrongSize.HeadCount(), 1) << "a repeated URL is audited once";
  EXPECT_EQ(wrongSize.GetCount(), 0) << "no block is asked of a mirror with the wrong size";
}

struct TUsageCase {
  const char* Name;
  std::vector<std::string> Args;
  const char* Message;
};

void PrintTo(const TUsageCase& value, std::ostream* out) {
  *out << value.Name;
}

class CliCheckUsage : public Cli, public ::testing::WithParamInterface<TUsageCase> {};

TEST_P(CliCheckUsage, ExitsTwoNamingTheFault) {
  TCliRun run(sandbox_, GetParam().Args);
  EXPECT_EQ(run.Wait(), 2);
  EXPECT_NE(run.Err().find(GetParam().Message), std::string::npos) << run.Err();
  EXPECT_EQ(run.Out(), "");
}

INSTANTIATE_TEST_SUITE_P(
    EachFault, CliCheckUsage,
    ::testing::Values(
        TUsageCase{"WithAFolder", {"--check-mirrors", "/tmp/somewhere"}, "takes no FOLDER"},
        TUsageCase{"BadMirror", {"--check-mirrors", "--mirror", "ftp://x/y"}, "\"ftp://x/y\""}),
    [](const auto& info) { return std::string(info.param.Name); });

// An HTTPS mirror whose CA only SSL_CERT_FILE names: refused with the certificate's reason
// without it, used with it (the download starts: its partial file appears).
TEST_F(Cli, HttpsMirrorIsUsedOnlyWhenItsCaIsTrusted) {
  SparseMirror();  // writes the sparse served file
  const TTestCa ca(sandbox_.Path(), "mirror-ca");
  TNginxMirror nginx(TNginxOptions{.ServedFile = sandbox_.File("served.exe"),
                                   .TlsCertificate = ca.ServerCertificate(),
                                   .TlsKey = ca.ServerKey()});
  nginx.Start();
  TScopedEnvironment environment;
  for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_DIR", "SSL_CERT_FILE"})
    environment.Unset(name);
  {
    TCliRun untrusted(sandbox_, {"--quiet", "--mirror", nginx.Url(), Folder()});
    EXPECT_EQ(untrusted.Wait(), 1);
    EXPECT_EQ(
        untrusted.Err().rfind(
            "Connection failed!\n  " + nginx.Url() + ": TLS error: SSL certificate problem: ", 0),
        0u)
        << untrusted.Err();
  }
  environment.Set("SSL_CERT_FILE", ca.CaFile());
  TCliRun trusted(sandbox_, {"--quiet", "--mirror", nginx.Url(), Folder()});
  EXPECT_TRUE(WaitFor([&] { return FileExists(PartialPath()); }, 30s)) << trusted.Err();
  trusted.Signal(SIGTERM);
  EXPECT_EQ(trusted.Wait(), 143) << trusted.Err();
}

// The sparse copy fails every block's check, so its mirror is dropped during the download;
// the 404 mirror is never used. Without --verbose only the closing lines name them; with it
// the terminal also says so as it happens and ends with the bytes each mirror sent.
TEST_F(Cli, DroppedAndUnusedMirrorsAreExplained) {
  TTestMirror& sparse = SparseMirror();
  TTestMirror missing(TMirrorOptions{.Faults = {.NotFound = true}});
  missing.Start();
  const std::string dropped = "3 blocks in a row failed the digest check";
  const std::string closing = "Connection failed!\n  " + sparse.Url() + ": dropped: " + dropped +
                              "\n  " + missing.Url() + ": HTTP 404\n";
  {
    TCliRun run(sandbox_,
                {"--quiet", "--mirror", sparse.Url(), "--mirror", missing.Url(), Folder()});
    EXPECT_EQ(run.Wait(), 1);
    EXPECT_EQ(run.Err(), closing);
  }
  TCliRun run(sandbox_,
              {"--verbose", "--mirror", sparse.Url(), "--mirror", missing.Url(), Folder()});
  EXPECT_EQ(run.Wait(), 1);
  const std::string err = run.Err();
  const std::string expectedStart = "mirror not used: " + missing.Url() + ": HTTP 404\n" +
                                    "mirror dropped: " + sparse.Url() + ": " + dropped + "\n" +
                                    closing + "Bytes per mirror:\n";
  ASSERT_EQ(err.substr(0, expectedStart.size()), expectedStart) << err;
  std::istringstream table(err.substr(expectedStart.size()));
  int64_t sparseBytes = -1;
  std::string sparseUrl, missingLine;
  table >> sparseBytes;
  std::string sparseLine;
  std::getline(table, sparseLine);
  std::getline(table, missingLine);
  EXPECT_GE(sparseBytes, 3 * BlockSize) << "at least the three wrong blocks came from it";
  EXPECT_EQ(sparseLine.substr(sparseLine.size() - sparse.Url().size()), sparse.Url());
  EXPECT_EQ(missingLine.substr(missingLine.find_first_not_of(' ')), "0  0 K  " + missing.Url());
}

// The system's reason comes with the folder's name: a file in the way is "Not a directory".
TEST_F(Cli, FolderThatCannotBeMadeExitsTwoWithTheSystemsReason) {
  { std::ofstream(sandbox_.File("plain-file")) << "x"; }
  const std::string folder = sandbox_.File("plain-file/sub");
  TCliRun run(sandbox_, {"--quiet", "--mirror", "http://127.0.0.1:9/x", folder});
  EXPECT_EQ(run.Wait(), 2);
  EXPECT_EQ(run.Err(), "fetchwell-cli: cannot create the folder " + folder + ": " +
                           std::strerror(ENOTDIR) + "\n");
}

// A file already at the final name counts as done only when it checks out. Anything else is
// reported, naming the file and what is wrong, before any mirror is asked, and is left
// exactly as it was.
TEST_F(Cli, AFileAtTheFinalNameThatIsNotTheDownloadExitsTwoAndIsLeftAlone) {
  TTestMirror& mirror = SparseMirror();
  // The gap byte, every block stored, the trailer length and the size text.
  std::string trailer(1, '\0');
  trailer.append(static_cast<size_t>(BlockCount), '2');
  trailer.append("00729").append("0000000000739053359");
  const std::string elsewhere = sandbox_.File("elsewhere.exe");
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* problem;
  };
  const std::vector<Case> cases = {
      {"a stray file", [&] { std::ofstream(FinalPath()) << "done before"; },
       "is 11 bytes long, not 739053359"},
      {"a damaged file of the right size",
       [&] { TFileStream(FinalPath(), TFileMode::CreateReplacing).Truncate(TargetFileSize); },
       "do not match the digest table"},
      {"a leftover with its trailer and damaged blocks",
       [&] {
         TFileStream file(FinalPath(), TFileMode::CreateReplacing);
         file.WriteAt(TargetFileSize, trailer.data(), static_cast<int64_t>(trailer.size()));
       },
       "it is a partial file, but its blocks 1, 2, 3, 4, 5 and 700 more do not match"},
      {"a symbolic link",
       [&] {
         TFileStream(elsewhere, TFileMode::CreateReplacing).Truncate(TargetFileSize);
         ASSERT_EQ(::symlink(elsewhere.c_str(), FinalPath().c_str()), 0);
       },
       "symbolic link"},
  };
  const auto head = [&] {
    std::ifstream in(FinalPath(), std::ios::binary);
    std::string bytes(64, '\0');
    in.read(bytes.data(), 64);
    return bytes.substr(0, static_cast<size_t>(in.gcount()));
  };
  const std::string quotedPath = '"' + FinalPath() + '"';
  ::mkdir(Folder().c_str(), 0755);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(FinalPath().c_str());
    c.make();
    struct stat before {};
    ASSERT_EQ(::lstat(FinalPath().c_str(), &before), 0);
    const std::string headBefore = head();
    TCliRun run(sandbox_, {"--quiet", "--mirror", mirror.Url(), Folder()});
    EXPECT_EQ(run.Wait(), 2);
    EXPECT_NE(run.Err().find(quotedPath), std::string::npos) << run.Err();
    EXPECT_NE(run.Err().find(c.problem), std::string::npos) << run.Err();
    EXPECT_EQ(run.Out(), "");
    struct stat after {};
    ASSERT_EQ(::lstat(FinalPath().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(head(), headBefore);
    EXPECT_FALSE(FileExists(PartialPath()));
  }
  EXPECT_EQ(mirror.RequestCount(), 0);
}

TEST_F(Cli, LockedPartialFileExitsTwoNamingIt) {
  TTestMirror& mirror = SparseMirror();
  ::mkdir(Folder().c_str(), 0755);
  { TFileStream create(PartialPath(), TFileMode::CreateReplacing); }
  TFileStream holder(PartialPath(), TFileMode::OpenExisting);  // another download holds it
  TCliRun run(sandbox_, {"--quiet", "--mirror", mirror.Url(), Folder()});
  EXPECT_EQ(run.Wait(), 2);
  EXPECT_NE(run.Err().find(PartialPath()), std::string::npos) << run.Err();
}

// A partial file removed or replaced while the download runs stops it with exit code 2 and a
// message naming the file; nothing is renamed into place.
TEST_F(Cli, APartialFileThatLeavesItsNameStopsTheDownloadWithExitTwo) {
  struct Case {
    const char* name;
    std::function<void()> change;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"removed", [&] { ::unlink(PartialPath().c_str()); }, "it was removed"},
      {"replaced",
       [&] {
         ::rename(PartialPath().c_str(), (PartialPath() + ".moved").c_str());
         std::ofstream(PartialPath()) << "another file";
       },
       "another file took its name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(Folder());
    TTestMirror& mirror = SparseMirror({.ThrottleBytesPerSecond = 100000});
    TCliRun run(sandbox_, {"--quiet", "--mirror", mirror.Url(), Folder()});
    ASSERT_TRUE(WaitFor([&] { return mirror.GetCount() > 0; }, 20s));
    c.change();
    EXPECT_EQ(run.Wait(30s), 2);
    EXPECT_NE(run.Err().find('"' + PartialPath() + '"'), std::string::npos) << run.Err();
    EXPECT_NE(run.Err().find(c.why), std::string::npos) << run.Err();
    EXPECT_FALSE(FileExists(FinalPath()));
  }
}

struct TStopCase {
  const char* Name;
  int Signal;
  int ExitCode;
};

// Test names in ctest show the case, not its bytes.
void PrintTo(const TStopCase& value, std::ostream* out) {
  *out << value.Name;
}

class CliStop : public Cli, public ::testing::WithParamInterface<TStopCase> {};

TEST_P(CliStop, SignalStopsAtOnceAndKeepsThePartialFile) {
  TTestMirror& mirror = SparseMirror({.ThrottleBytesPerSecond = 100000});
  TCliRun run(sandbox_, {"--quiet", "--mirror", mirror.Url(), Folder()});
  ASSERT_TRUE(WaitFor([&] { return mirror.GetCount() > 0; }, 20s));
  run.Signal(GetParam().Signal);
  EXPECT_EQ(run.Wait(5s), GetParam().ExitCode);
  EXPECT_TRUE(FileExists(PartialPath()));
}

INSTANTIATE_TEST_SUITE_P(EachSignal, CliStop,
                         ::testing::Values(TStopCase{"Interrupt", SIGINT, 130},
                                           TStopCase{"Terminate", SIGTERM, 143}),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace fetchwell::test
