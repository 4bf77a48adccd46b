// Folder and file facts of the local file system: folder creation, free space, existence
// tests and the list of places ("drives") that start-up discovery searches for room.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace fetchwell {

// Creates every missing folder level of path, cutting it at "/". The first piece (empty for
// an absolute path) is never created; blanks inside a level belong to it; the first level
// that cannot be created ends the walk, and nothing is reported.
void ForceFolders(std::string_view path);

// Bytes this user may still write on the volume that holds path (statvfs f_bavail *
// f_frsize). A path that does not exist yet is measured at its nearest existing parent
// folder, so a folder about to be created can be checked; 0 when nothing can be found out.
int64_t GetDiskFree(const std::string& path);

// True for an existing directory (symbolic links followed).
bool DirectoryExists(const std::string& path);
// True for an existing entry that is not a directory.
bool FileExists(const std::string& path);
// True while another open file holds the exclusive lock a TFileStream takes on path; false
// when the file is free or missing.
bool FileLockedElsewhere(const std::string& path);

// Reads exactly count bytes at offset (retrying short reads and EINTR); false on an error or
// an end of file before count bytes.
bool ReadFullyAt(int fd, uint8_t* data, int64_t count, int64_t offset);

// What the drive list is built from; tests hand in their own.
struct TDriveListSource {
  std::string MountTable;    // text in the /proc/self/mounts format
  std::string Home;          // the user's home folder
  std::string UserDirsText;  // contents of user-dirs.dirs ("" when there is none)
  // Whether a path is an existing folder; and whether this user may write into it.
  std::function<bool(const std::string&)> IsFolder = DirectoryExists;
  std::function<bool(const std::string&)> IsWritableFolder;
};

// The source of this machine: /proc/self/mounts, $HOME, and user-dirs.dirs under
// $XDG_CONFIG_HOME (else ~/.config).
TDriveListSource SystemDriveListSource();

// The places to search, in order: "/" first (never examined by the search), then the user's
// download folder when it exists, then the mount points of the other real file systems that
// this user may write to, one per device, in path order.
std::vector<std::string> BuildDriveList(const TDriveListSource& source);
std::vector<std::string> SystemDriveList();

// The download folder named by XDG_DOWNLOAD_DIR in a user-dirs.dirs text, else home +
// "/Downloads".
std::string DownloadFolder(std::string_view userDirsText, const std::string& home);

}  // namespace fetchwell
