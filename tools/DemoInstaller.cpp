/*
 * Makes the demo installer byte for byte. Each block is pseudo-random padding seeded only by its
 * block number, and block 1 also begins with a shell script, so any block can be computed alone.
 * DemoBlock fills a vector or a stream with one block. WriteDemoInstaller writes blocks 1 through
 * DemoBlockCount in order to a file, then adds the owner's execute bit. Every failure becomes an
 * exception naming the path and the step.
 */
#include "tools/DemoInstaller.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "integrity/TTarget.h"

namespace fetchwell {

namespace {

// Runs with any POSIX sh. The window is started in a subshell so it is re-parented at once
// and the script never waits for it; its output goes nowhere so it holds none of our pipes.
// The final "exit 0" keeps the shell from ever parsing the binary padding that follows.
constexpr std::string_view kScript =
    "#!/bin/sh\n"
    "# Emberfall Online setup (demo build): marks its start and shows a window.\n"
    "here=$(dirname -- \"$0\")\n"
    "date >> \"$here/installer-started.log\"\n"
    "echo \"Setup - Emberfall Online: the demo installer has started.\"\n"
    "if [ -n \"${DISPLAY:-}\" ] && command -v xmessage >/dev/null 2>&1; then\n"
    "  (xmessage -title \"Setup - Emberfall Online\" -center \\\n"
    "    \"Emberfall Online demo installer: the download arrived intact.\" \\\n"
    "    </dev/null >/dev/null 2>&1 &)\n"
    "fi\n"
    "exit 0\n";

// Each call moves state forward by a fixed step and returns a mixed word, so a given start state
// always yields the same sequence.
uint64_t SplitMix64(uint64_t& state) {
  state += 0x9e3779b97f4a7c15ull;
  uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// Little-endian on every host, so the file (and the committed digests) never depend on it.
void StoreWord(uint64_t word, uint8_t* to, size_t count) {
  for (size_t i = 0; i < count; ++i)
    to[i] = static_cast<uint8_t>(word >> (8 * i));
}

// Whole 8-byte words come first, and a tail takes the low bytes of one more word. For example,
// length 13 gives one full word and then 5 bytes of the second.
void FillPadding(int32_t blockNo, uint8_t* data, size_t length) {
  uint64_t state = 0x456d62657266616cull ^ (static_cast<uint64_t>(blockNo) * 0xd1342543de82ef95ull);
  size_t i = 0;
  for (; i + 8 <= length; i += 8)
    StoreWord(SplitMix64(state), data + i, 8);
  if (i < length) StoreWord(SplitMix64(state), data + i, length - i);
}

// Block n starts at (n-1)*BlockSize. Every block but the last ends BlockSize later; the last ends
// at DemoFileSize.
size_t CheckedBlockLength(int32_t blockNo) {
  if (blockNo < 1 || blockNo > DemoBlockCount) {
    throw std::out_of_range("demo installer has no block " + std::to_string(blockNo));
  }
  const int64_t start = (blockNo - 1) * BlockSize;
  const int64_t end = blockNo == DemoBlockCount ? DemoFileSize : blockNo * BlockSize;
  return static_cast<size_t>(end - start);
}

void MakeBlock(int32_t blockNo, uint8_t* data, size_t length) {
  FillPadding(blockNo, data, length);
  // Block 1 must be at least as long as the script, which overwrites the start of its padding.
  if (blockNo == 1) std::memcpy(data, kScript.data(), kScript.size());
}

[[noreturn]] void FailOn(const std::string& path, const char* step, int error) {
  throw std::runtime_error("cannot write the demo installer " + path + ": " + step + ": " +
                           std::strerror(error));
}

// Writes can be partial, so the loop goes on from where the last write stopped and retries on
// EINTR.
void WriteAll(int fd, const uint8_t* data, size_t length, const std::string& path) {
  while (length > 0) {
    const ssize_t written = ::write(fd, data, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      FailOn(path, "write", errno);
    }
    data += written;
    length -= static_cast<size_t>(written);
  }
}

}  // namespace

std::string_view DemoInstallerScript() {
  return kScript;
}

void DemoBlock(int32_t blockNo, std::vector<uint8_t>& out) {
  out.resize(CheckedBlockLength(blockNo));
  MakeBlock(blockNo, out.data(), out.size());
}

void DemoBlock(int32_t blockNo, TMemoryStream& out) {
  const size_t length = CheckedBlockLength(blockNo);
  out.SetSize(static_cast<int64_t>(length));
  MakeBlock(blockNo, out.Data(), length);
  // The position ends after the block, so the stream reads as just written.
  out.SetPosition(static_cast<int64_t>(length));
}

void WriteDemoInstaller(const std::string& path) {
  // O_TRUNC cuts an older, longer file. The umask may strip the 0755 mode, which the fchmod below
  // makes up for the owner.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) FailOn(path, "open", errno);
  // Any exception from here closes the descriptor before it passes on. A partly written file stays
  // on disk.
  try {
    std::vector<uint8_t> block;
    for (int32_t blockNo = 1; blockNo <= DemoBlockCount; ++blockNo) {
      DemoBlock(blockNo, block);
      WriteAll(fd, block.data(), block.size(), path);
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) FailOn(path, "stat", errno);
    // Existing permission bits are kept, and owner read, write and execute are added.
    if (::fchmod(fd, (info.st_mode & 07777) | S_IRUSR | S_IWUSR | S_IXUSR) != 0) {
      FailOn(path, "chmod", errno);
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  // close can still report a failed write, so its result is checked too.
  if (::close(fd) != 0) FailOn(path, "close", errno);
}

}  // namespace fetchwell
