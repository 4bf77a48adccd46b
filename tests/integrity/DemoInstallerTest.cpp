/*
 * Tests the demo installer script and the DemoBlock generator behind it. The fixture writes block
 * 1 as an executable file in a sandbox folder and runs it through a shell started from /. The
 * script tests check that each start is logged beside the script, that the script prints one line
 * and exits 0, and that it launches xmessage in the background without waiting for it. The
 * remaining tests check DemoBlock's block lengths, its range errors and its deterministic output,
 * that block 1 begins with DemoInstallerScript, and that WriteDemoInstaller names the path in its
 * error.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/uConsts.h"
#include "tests/support/RunShell.h"
#include "tests/support/TSandbox.h"
#include "tests/support/WaitFor.h"
#include "tools/DemoInstaller.h"

namespace fetchwell {
namespace {

namespace fs = std::filesystem;
using test::RunShell;
using test::TShellRun;
using test::WaitFor;

// A file that fails to open gives an empty vector, because getline on a failed stream stops at
// once.
std::vector<std::string> LinesOf(const fs::path& file) {
  std::ifstream stream(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(stream, line);)
    lines.push_back(line);
  return lines;
}

// A folder of its own holding block 1 of the demo installer (the script and some padding) as
// an executable file.
class DemoScript : public test::TSandbox {
 protected:
  // Writes block 1 under the target's file name and adds owner read, write and execute
  // permissions, so RunInstaller can run the file directly as a command.
  void SetUp() override {
    std::vector<uint8_t> block;
    DemoBlock(1, block);
    std::ofstream(installer_, std::ios::binary)
        .write(reinterpret_cast<const char*>(block.data()),
               static_cast<std::streamsize>(block.size()));
    fs::permissions(installer_, fs::perms::owner_all, fs::perm_options::add);
  }
  // Started from another folder, so "its own folder" is not the working one.
  TShellRun RunInstaller(const std::string& environment) {
    // env applies the given assignments or -u options to the script alone. Merging stderr into
    // Output puts any shell error into the text the tests compare.
    return RunShell("cd / && env " + environment + " '" + installer_ + "' 2>&1");
  }

  const std::string installer_ = Path(std::string(TargetFileName));
};

TEST_F(DemoScript, MarksEachStartBesideItselfAndExitsCleanly) {
  // Two starts must leave exactly two non-empty lines, so each start appends to the log rather
  // than overwriting it.
  for (int run = 1; run <= 2; ++run) {
    // With DISPLAY unset, the script takes the path without a window, so the started line is its
    // only output.
    const TShellRun result = RunInstaller("-u DISPLAY");
    EXPECT_EQ(result.ExitCode, 0);
    EXPECT_EQ(result.Output, "Setup - Emberfall Online: the demo installer has started.\n");
    const auto lines = LinesOf(Path("installer-started.log"));
    ASSERT_EQ(lines.size(), static_cast<size_t>(run));
    EXPECT_FALSE(lines.back().empty());
  }
}

TEST_F(DemoScript, OpensItsWindowInTheBackground) {
  // A stand-in xmessage that records its arguments and stays open until released.
  const fs::path fake = Path("xmessage");
  // The fake writes each argument on its own line to args. It then polls for release every 0.05 s,
  // up to 600 times (about 30 s), before touching closed.
  std::ofstream(fake) << "#!/bin/sh\n"
                      << "printf '%s\\n' \"$@\" > '" << Path("args") << "'\n"
                      << "i=0\n"
                      << "while [ ! -e '" << Path("release")
                      << "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
                      << "touch '" << Path("closed") << "'\n";
  fs::permissions(fake, fs::perms::owner_all, fs::perm_options::add);

  // Putting the sandbox folder first on PATH makes the script find the fake xmessage. Setting
  // DISPLAY makes it take the window path.
  const TShellRun result = RunInstaller("DISPLAY=:97 PATH='" + Dir() + "':\"$PATH\"");
  EXPECT_EQ(result.ExitCode, 0);
  // The script has returned while its window is still open: it did not wait for it.
  EXPECT_FALSE(fs::exists(Path("closed")));
  ASSERT_TRUE(WaitFor([&] { return fs::exists(Path("args")); }, std::chrono::seconds(20)));
  // Waits for at least four argument lines, because args can exist before printf has finished
  // writing it. The first two lines must be -title and the window title.
  ASSERT_TRUE(WaitFor([&] { return LinesOf(Path("args")).size() >= 4; }, std::chrono::seconds(20)));
  const auto args = LinesOf(Path("args"));
  EXPECT_EQ(args[0], "-title");
  EXPECT_EQ(args[1], InstallerWindowTitle);
  // Creating release ends the fake's polling loop, and closed then shows that the background
  // process ran to its end.
  std::ofstream(Path("release")).put('\n');
  EXPECT_TRUE(WaitFor([&] { return fs::exists(Path("closed")); }, std::chrono::seconds(20)));
}

// Blocks 1, 2 and 704 are each BlockSize bytes long, and the last block has 855855 bytes. Block
// numbers 0, -1 and one past the count throw out_of_range.
TEST(DemoBlock, LengthsFollowTheDemoGeometry) {
  std::vector<uint8_t> block;
  for (const int32_t blockNo : {1, 2, 704}) {
    DemoBlock(blockNo, block);
    EXPECT_EQ(static_cast<int64_t>(block.size()), BlockSize) << blockNo;
  }
  DemoBlock(DemoBlockCount, block);
  EXPECT_EQ(block.size(), 855855u);
  for (const int32_t blockNo : {0, -1, DemoBlockCount + 1}) {
    EXPECT_THROW(DemoBlock(blockNo, block), std::out_of_range) << blockNo;
  }
}

// Equal numbers give equal bytes and different numbers give different bytes. The stream overload
// replaces the 11 bytes already there: the stream holds exactly BlockSize bytes matching the
// vector form, with its position left at the end.
TEST(DemoBlock, IsDeterministicAndDiffersBetweenBlocks) {
  std::vector<uint8_t> first, again, other;
  DemoBlock(300, first);
  DemoBlock(7, other);
  DemoBlock(300, again);
  EXPECT_EQ(first, again);
  EXPECT_NE(first, other);

  TMemoryStream stream;
  stream.Write("old content", 11);
  DemoBlock(300, stream);
  ASSERT_EQ(stream.Size(), BlockSize);
  EXPECT_EQ(stream.Position(), stream.Size());
  EXPECT_TRUE(std::equal(first.begin(), first.end(), stream.Data()));
}

// The script starts with a shebang and ends with exit 0, and its bytes form the start of block 1.
TEST(DemoBlock, FirstBlockStartsWithTheScript) {
  std::vector<uint8_t> block;
  DemoBlock(1, block);
  const std::string_view script = DemoInstallerScript();
  ASSERT_EQ(script.substr(0, 10), "#!/bin/sh\n");
  EXPECT_EQ(script.substr(script.size() - 7), "exit 0\n");
  EXPECT_TRUE(std::equal(script.begin(), script.end(), block.begin()));
}

// Writing into a folder that does not exist must throw runtime_error with the path in its message.
// FAIL catches the case where the call returns normally.
TEST(WriteDemoInstaller, NamesThePathWhenItCannotWrite) {
  try {
    WriteDemoInstaller("/nonexistent-folder/ef_setup.exe");
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("/nonexistent-folder/ef_setup.exe"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace fetchwell
