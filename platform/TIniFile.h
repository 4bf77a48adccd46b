// A small profile (ini) file with the semantics of the classic profile functions: sections of
// key=value lines, names compared without regard to case, every call reading or rewriting the
// whole file (nothing is cached).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace fetchwell {

// A write that did not reach the disk; the message names the file and the system's reason.
class TIniWriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TIniFile {
 public:
  explicit TIniFile(std::string path) : path_(std::move(path)) {}

  const std::string& Path() const { return path_; }

  // The value of key in section; def when the key (or the file) is missing. A key present
  // with an empty value gives the empty text.
  std::string ReadString(std::string_view section, std::string_view key,
                         const std::string& def) const;
  // Decimal with an optional sign, or hexadecimal after "0x"/"0X"; text that is no valid
  // 32-bit integer gives def.
  int32_t ReadInteger(std::string_view section, std::string_view key, int32_t def) const;

  // Replaces an existing key where it stands, or appends it at the end of its section (the
  // section itself is appended when missing). The file is replaced atomically and left with
  // mode 0600, since it may hold private paths. A key or value with a line break is refused:
  // it would smuggle extra lines into the file. Throws TIniWriteError.
  void WriteString(std::string_view section, std::string_view key, std::string_view value);

 private:
  std::string path_;
};

// Parses the integer forms ReadInteger accepts; false for anything else.
bool ParseProfileInteger(std::string_view text, int32_t& value);

// The per-user folder for this program's own small files: $XDG_CACHE_HOME when it is an
// absolute path, else ~/.cache. Never the shared /tmp, where another user could plant files.
std::string UserCacheFolder();

// Creates each missing level of folder with mode 0700; true when folder is a directory now.
bool MakePrivateFolders(const std::string& folder);

}  // namespace fetchwell
