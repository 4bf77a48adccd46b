// A publisher's build for a file of their own: configure with FETCHWELL_SERVED_FILE and the
// mirror list, build fetchwell-cli alone in a folder of its own, download the file from nginx
// with it. Also what configure refuses, and how it says so.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/RunShell.h"
#include "tests/support/TNginxMirror.h"
#include "tests/support/TSandbox.h"

namespace fetchwell::test {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kMiB = 1048576;

std::string Quoted(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// Three whole blocks and a short tail, different in every block, so a block put at the wrong
// offset or a digest of the wrong block shows.
std::string OddSizedBytes() {
  std::string bytes(static_cast<size_t>(3 * kMiB + 4321), '\0');
  uint32_t state = 12345;
  for (char& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

// The configure command for the source tree: no window (the terminal program is enough),
// the same compiler and, when there is one, the same compiler cache.
std::string Configure(const std::string& buildDir, const std::vector<std::string>& settings) {
  std::string command = "cmake -S " + Quoted(FETCHWELL_SOURCE_DIR) + " -B " + Quoted(buildDir) +
                        " -DCMAKE_BUILD_TYPE=Release -DFETCHWELL_WITH_GUI=OFF" +
                        " -DCMAKE_CXX_COMPILER=" + Quoted(FETCHWELL_CXX_COMPILER);
  if (std::string(FETCHWELL_CCACHE).size() > 0) {
    command += " -DCMAKE_CXX_COMPILER_LAUNCHER=" + Quoted(FETCHWELL_CCACHE);
  }
  for (const std::string& setting : settings)
    command += " " + Quoted("-D" + setting);
  return command + " 2>&1";
}

class OwnFileBuild : public TSandbox {
 protected:
  void SetUp() override { ::chmod(Dir().c_str(), 0755); }  // nginx's workers read the file
};

TEST_F(OwnFileBuild, OddSizedFileIsDownloadedWholeFromTheBuildsOwnMirrors) {
  const std::string bytes = OddSizedBytes();
  const std::string served = Path("game_setup_1.2.bin");
  WriteAll(served, bytes);
  ::chmod(served.c_str(), 0644);

  std::vector<std::unique_ptr<TNginxMirror>> mirrors;
  std::string mirrorList;
  for (int i = 0; i < 2; ++i) {
    mirrors.push_back(std::make_unique<TNginxMirror>(
        TNginxOptions{.ServedFile = served, .UrlPath = "/pub/game_setup_1.2.bin"}));
    mirrors.back()->Start();
    mirrorList += (i > 0 ? ";" : "") + mirrors.back()->Url();
  }

  // Kept between runs, so a second run only rebuilds what the new ports change.
  const std::string buildDir = std::string(FETCHWELL_BINARY_DIR) + "/own-file-build";
  const TShellRun configured = RunShell(
      Configure(buildDir, {"FETCHWELL_SERVED_FILE=" + served, "FETCHWELL_MIRRORS=" + mirrorList,
                           "FETCHWELL_APP_TITLE=Game 1.2 Downloader"}));
  ASSERT_EQ(configured.ExitCode, 0) << configured.Output;
  EXPECT_NE(configured.Output.find("game_setup_1.2.bin, 3150049 bytes, 4 blocks"),
            std::string::npos)
      << configured.Output;
  // The title names the lock too, so this build and the demo build can run side by side.
  const std::string settings = ReadAll(buildDir + "/generated/fetchwell_build_settings.h");
  EXPECT_NE(settings.find("kBuildAppTitle = \"Game 1.2 Downloader\";"), std::string::npos)
      << settings;
  EXPECT_NE(settings.find("kBuildSingleInstanceLockName = \"Game 1.2 Downloader.lock\";"),
            std::string::npos)
      << settings;
  const TShellRun built =
      RunShell("cmake --build " + Quoted(buildDir) + " --target fetchwell-cli -j2 2>&1");
  ASSERT_EQ(built.ExitCode, 0) << built.Output;

  // No --mirror: the built-in list of this build.
  const std::string folder = Path("downloads");
  const TShellRun run =
      RunShell(Quoted(buildDir + "/bin/fetchwell-cli") + " --quiet " + Quoted(folder) + " 2>&1");
  ASSERT_EQ(run.ExitCode, 0) << run.Output;
  const std::string finalPath = folder + "/game_setup_1.2.bin";
  EXPECT_NE(run.Output.find(finalPath), std::string::npos) << run.Output;
  EXPECT_EQ(SizeOf(finalPath), static_cast<int64_t>(bytes.size()));
  EXPECT_TRUE(ReadAll(finalPath) == bytes) << "the downloaded bytes differ from the served file";
  EXPECT_FALSE(Exists(finalPath + ".sl"));
}

struct TRefusalCase {
  const char* Name;
  // Settings; "@" stands for the sandbox folder.
  std::vector<std::string> Settings;
  int64_t ServedSize;  // of "@/served.bin"; -1: no such file
  const char* Message;
  friend void PrintTo(const TRefusalCase& refusal, std::ostream* out) { *out << refusal.Name; }
};

class ConfigureRefuses : public TSandbox, public ::testing::WithParamInterface<TRefusalCase> {};

TEST_P(ConfigureRefuses, WithAClearMessage) {
  const TRefusalCase& refusal = GetParam();
  if (refusal.ServedSize >= 0) {
    WriteAll(Path("served.bin"), "");
    fs::resize_file(Path("served.bin"), static_cast<uintmax_t>(refusal.ServedSize));  // sparse
  }
  std::vector<std::string> settings;
  for (std::string setting : refusal.Settings) {
    for (size_t at = setting.find('@'); at != std::string::npos; at = setting.find('@'))
      setting.replace(at, 1, Dir());
    settings.push_back(setting);
  }
  const TShellRun run = RunShell(Configure(Path("build"), settings));
  EXPECT_NE(run.ExitCode, 0) << run.Output;
  EXPECT_NE(run.Output.find(refusal.Message), std::string::npos) << run.Output;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigureRefuses,
    ::testing::Values(
        TRefusalCase{"MissingFile", {"FETCHWELL_SERVED_FILE=@/served.bin"}, -1, "no file at"},
        TRefusalCase{"EmptyFile", {"FETCHWELL_SERVED_FILE=@/served.bin"}, 0, "holds 0 bytes"},
        TRefusalCase{"OneByteBeyondTheLastBlock",
                     {"FETCHWELL_SERVED_FILE=@/served.bin"},
                     99975 * kMiB + 1,
                     "99975 blocks"},
        TRefusalCase{"TitleWithASlash", {"FETCHWELL_APP_TITLE=A/B"}, -1, "FETCHWELL_APP_TITLE"},
        TRefusalCase{"NoMirror", {"FETCHWELL_MIRRORS="}, -1, "FETCHWELL_MIRRORS is empty"},
        TRefusalCase{"MirrorThatIsNoHttpUrl",
                     {"FETCHWELL_MIRRORS=http://a.example/f.bin;ftp://b.example/f.bin"},
                     -1,
                     "\"ftp://b.example/f.bin\": not an absolute http:// or https:// URL"}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace fetchwell::test
