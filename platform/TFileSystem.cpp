/*
 * Answers folder and file questions declared in TFileSystem.h with plain POSIX calls, and builds
 * the drive list that start-up discovery searches. BuildDriveList takes every input from a
 * TDriveListSource, so the same logic runs on this machine's mount table, $HOME and user-dirs.dirs
 * (gathered by SystemDriveListSource) or on text a test hands in. The helpers in the unnamed
 * namespace split and trim that text and decode mount-table escapes. GetDiskFree uses ParentOf to
 * climb to the nearest existing folder before asking statvfs.
 */
#include "platform/TFileSystem.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

namespace fetchwell {

namespace {

// Always yields at least one piece: "" gives one empty piece, and "a//b" gives "a", "", "b". On
// the last piece cut is npos, and substr clamps the oversized count, so that piece runs to the
// end.
std::vector<std::string> CutAt(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    const size_t cut = text.find(separator, start);
    pieces.emplace_back(text.substr(start, cut - start));
    if (cut == std::string_view::npos) return pieces;
    start = cut + 1;
  }
}

// Leading and trailing blanks and control characters removed.
std::string TrimBlanks(std::string_view text) {
  // Every byte up to the space character counts as blank, control characters included; the
  // unsigned cast keeps bytes of 0x80 and above, such as UTF-8, as text.
  auto isBlank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
  while (!text.empty() && isBlank(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back()))
    text.remove_suffix(1);
  return std::string(text);
}

// The folder that holds path: "/" for a top-level entry, "." for a bare relative name, ""
// when nothing is above path.
std::string ParentOf(const std::string& path) {
  // Trailing slashes are skipped, but a lone "/" is kept. For example, "/a/b/" gives "/a", "/a"
  // gives "/", "x" gives ".", and both "/" and "." give "", which ends GetDiskFree's climb.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/')
    --end;
  const size_t cut = path.rfind('/', end - 1);
  if (cut == std::string::npos) return path == "." ? std::string() : std::string(1, '.');
  if (cut == 0) return end == 1 ? std::string() : std::string(1, '/');
  return path.substr(0, cut);
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable file reads as "", the same as an empty table or no user-dirs file.
  if (!in) return "";
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string EnvOr(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  // A variable that is set but empty counts as unset.
  return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

bool IsWritableFolderOnDisk(const std::string& path) {
  return DirectoryExists(path) && access(path.c_str(), W_OK) == 0;
}

// The mount table writes blanks, tabs, newlines and backslashes as octal escapes.
std::string DecodeMountField(std::string_view field) {
  std::string decoded;
  for (size_t i = 0; i < field.size(); ++i) {
    // Takes an escape only when three octal digits follow the backslash; "my\040disk" decodes to
    // "my disk".
    const bool isOctal = field[i] == '\\' && i + 3 < field.size() &&
                         std::all_of(field.begin() + i + 1, field.begin() + i + 4,
                                     [](char c) { return c >= '0' && c <= '7'; });
    if (isOctal) {
      decoded += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                   (field[i + 3] - '0'));
      i += 3;
    } else {
      decoded += field[i];
    }
  }
  return decoded;
}

bool IsPseudoFileSystem(const std::string& type) {
  static const std::set<std::string> pseudo = {
      "proc",    "sysfs",    "tmpfs",      "devtmpfs",  "devpts",  "cgroup",      "cgroup2",
      "overlay", "squashfs", "securityfs", "debugfs",   "tracefs", "mqueue",      "pstore",
      "bpf",     "fusectl",  "configfs",   "hugetlbfs", "autofs",  "binfmt_misc", "nsfs"};
  return pseudo.count(type) != 0;
}

bool IsSystemPath(const std::string& path) {
  static const std::array<std::string_view, 5> system = {"/proc", "/sys", "/dev", "/run", "/boot"};
  // Matches only at a path-component boundary, so "/dev/shm" is a system path while "/devices" and
  // "/runner" are not.
  return std::any_of(system.begin(), system.end(), [&](std::string_view prefix) {
    return path.compare(0, prefix.size(), prefix) == 0 &&
           (path.size() == prefix.size() || path[prefix.size()] == '/');
  });
}

struct TMountEntry {
  std::string Device;
  std::string Path;
  std::string Type;
};

std::vector<TMountEntry> ParseMountTable(std::string_view table) {
  std::vector<TMountEntry> entries;
  for (const std::string& line : CutAt(table, '\n')) {
    std::istringstream fields(line);
    std::string device, path, type;
    // Lines with fewer than three fields are skipped, such as the empty piece after the final
    // newline.
    if (!(fields >> device >> path >> type)) continue;
    entries.push_back({DecodeMountField(device), DecodeMountField(path), type});
  }
  return entries;
}

}  // namespace

// "/a/b" cuts into "", "a", "b", so "/a" and then "/a/b" are tried. For a relative "x/y", "x"
// itself is never created. mkdir's 0777 is narrowed by the umask.
void ForceFolders(std::string_view path) {
  const std::vector<std::string> pieces = CutAt(path, '/');
  std::string prefix = TrimBlanks(pieces.front());
  for (size_t i = 1; i < pieces.size(); ++i) {
    prefix += "/" + pieces[i];
    if (DirectoryExists(prefix)) continue;
    if (mkdir(prefix.c_str(), 0777) != 0) return;
  }
}

int64_t GetDiskFree(const std::string& path) {
  std::string probe = path.empty() ? std::string(1, '.') : path;
  struct statvfs volume {};
  // Only a missing component climbs further: "/data/new/sub" is retried as "/data/new", then
  // "/data". Any other error, such as EACCES, gives 0.
  while (statvfs(probe.c_str(), &volume) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return 0;
    probe = ParentOf(probe);
    if (probe.empty()) return 0;
  }
  // f_bavail leaves out the blocks reserved for the superuser.
  return static_cast<int64_t>(volume.f_bavail) * static_cast<int64_t>(volume.f_frsize);
}

bool DirectoryExists(const std::string& path) {
  struct stat info {};
  return !path.empty() && stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool FileExists(const std::string& path) {
  struct stat info {};
  return !path.empty() && stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

bool FileLockedElsewhere(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  // Taken and given back at once; only a holder that keeps it makes this fail.
  const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return locked;
}

// With home "/home/u", the line XDG_DOWNLOAD_DIR="$HOME/Dl" gives "/home/u/Dl". A relative value
// is skipped, and a later matching line may still be used.
std::string DownloadFolder(std::string_view userDirsText, const std::string& home) {
  constexpr std::string_view key = "XDG_DOWNLOAD_DIR=";
  for (const std::string& rawLine : CutAt(userDirsText, '\n')) {
    const std::string line = TrimBlanks(rawLine);
    if (line.compare(0, key.size(), key) != 0) continue;
    std::string value = line.substr(key.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    if (value.compare(0, 5, "$HOME") == 0) value = home + value.substr(5);
    // Only absolute or $HOME-relative values are valid in this file.
    if (!value.empty() && value.front() == '/') return value;
  }
  return home + "/Downloads";
}

TDriveListSource SystemDriveListSource() {
  TDriveListSource source;
  source.MountTable = ReadWholeFile("/proc/self/mounts");
  source.Home = EnvOr("HOME", "");
  const std::string configHome = EnvOr("XDG_CONFIG_HOME", source.Home + "/.config");
  source.UserDirsText = ReadWholeFile(configHome + "/user-dirs.dirs");
  // IsFolder keeps its default, DirectoryExists.
  source.IsWritableFolder = IsWritableFolderOnDisk;
  return source;
}

std::vector<std::string> BuildDriveList(const TDriveListSource& source) {
  std::vector<std::string> drives = {"/"};
  if (!source.Home.empty()) {
    const std::string downloads = DownloadFolder(source.UserDirsText, source.Home);
    if (source.IsFolder && source.IsFolder(downloads)) drives.push_back(downloads);
  }

  std::vector<TMountEntry> mounts = ParseMountTable(source.MountTable);
  // Sorting by path puts parents before the mounts below them. A device is marked seen only once
  // one of its mounts passes the writability test, so the first writable mount point of each
  // device in path order is the one listed.
  std::stable_sort(mounts.begin(), mounts.end(),
                   [](const TMountEntry& a, const TMountEntry& b) { return a.Path < b.Path; });
  std::set<std::string> devicesSeen;
  for (const TMountEntry& mount : mounts) {
    if (mount.Path == "/" || IsPseudoFileSystem(mount.Type) || IsSystemPath(mount.Path)) continue;
    // Skips a mount point that is already listed, for example a download folder that is itself a
    // mount.
    if (std::find(drives.begin(), drives.end(), mount.Path) != drives.end()) continue;
    if (devicesSeen.count(mount.Device) != 0) continue;
    if (!source.IsWritableFolder || !source.IsWritableFolder(mount.Path)) continue;
    devicesSeen.insert(mount.Device);
    drives.push_back(mount.Path);
  }
  return drives;
}

std::vector<std::string> SystemDriveList() {
  return BuildDriveList(SystemDriveListSource());
}

// A read of 0 bytes means the file ended before count bytes, so the result is false. A count of 0
// or less returns true without reading.
bool ReadFullyAt(int fd, uint8_t* data, int64_t count, int64_t offset) {
  while (count > 0) {
    const ssize_t got = ::pread(fd, data, static_cast<size_t>(count), offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    data += got;
    count -= got;
    offset += got;
  }
  return true;
}

}  // namespace fetchwell
