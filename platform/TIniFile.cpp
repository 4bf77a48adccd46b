/*
 * Reads and rewrites a profile file one line at a time. Each call loads the whole file into a
 * vector of lines, and FindPlace walks that vector with SectionOf and KeyOf to find the section
 * and the key. Writes rebuild the full text and swap it in through a temporary file and a rename.
 * Names match without regard to case, and lines starting with ';' are skipped as comments. The
 * file also parses profile integers and finds or creates the per-user cache folder.
 */
#include "platform/TIniFile.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

namespace fetchwell {
namespace {

// Every byte at or below space counts as blank, including tab, CR and other control bytes. The
// unsigned cast keeps bytes above 127 from reading as negative and so as blank.
std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ')
    text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ')
    text.remove_suffix(1);
  return text;
}

// Compares byte by byte through std::tolower, so names of different lengths never match.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The section named by a "[name]" line, or nothing for any other line.
std::optional<std::string_view> SectionOf(std::string_view line) {
  line = TrimBlanks(line);
  // Only the trimmed first character decides whether a line is a header. A lone "[" is too short
  // to be one.
  if (line.size() < 2 || line.front() != '[') return std::nullopt;
  const size_t close = line.find(']');
  // An unclosed "[abc" is no header; without an '=' it is no key either, so it is ignored.
  if (close == std::string_view::npos) return std::nullopt;
  // Text after the first ']' is dropped, so "[net] ; note" names the section net.
  return TrimBlanks(line.substr(1, close - 1));
}

struct TKeyLine {
  std::string_view Key;
  std::string_view Value;
};

std::optional<TKeyLine> KeyOf(std::string_view line) {
  const std::string_view trimmed = TrimBlanks(line);
  // The line is split at its first '=', so "url=a=b" gives the key url and the value a=b. A line
  // with no '=' is ignored.
  if (trimmed.empty() || trimmed.front() == ';') return std::nullopt;
  const size_t eq = trimmed.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return TKeyLine{TrimBlanks(trimmed.substr(0, eq)), TrimBlanks(trimmed.substr(eq + 1))};
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  // A missing or unreadable file gives no lines, and callers treat that like an empty file.
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    // CRLF files are read as plain lines; once written back, their lines end in LF only.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Index of the key's line inside section, and the index after the section's last key line
// (where a new key goes); both npos when the section is missing.
struct TPlace {
  size_t KeyLine = std::string::npos;
  size_t InsertAt = std::string::npos;
};

// The scan stops at the first header after the matched section, so a later section of the same
// name is never searched. Blank lines do not move InsertAt, but comment lines do. With the lines
// "[a]", "x=1", "" and "[b]", InsertAt is 2, right after x=1.
TPlace FindPlace(const std::vector<std::string>& lines, std::string_view section,
                 std::string_view key) {
  TPlace place;
  bool inside = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (const auto name = SectionOf(lines[i])) {
      if (inside) break;
      inside = SameName(*name, section);
      if (inside) place.InsertAt = i + 1;
      continue;
    }
    if (!inside) continue;
    if (!TrimBlanks(lines[i]).empty()) place.InsertAt = i + 1;
    const auto entry = KeyOf(lines[i]);
    // Only the first matching key counts; later duplicates stay as they are.
    if (entry && place.KeyLine == std::string::npos && SameName(entry->Key, key)) {
      place.KeyLine = i;
    }
  }
  return place;
}

std::string WriteFailure(const std::string& path, int error) {
  return "Unable to write to " + path + ": " + std::strerror(error);
}

// Loops because write may store fewer bytes than asked for. EINTR retries, and a write of zero
// bytes counts as a failure so the loop cannot spin forever.
bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Writes text to a private temporary file beside path and renames it over path, so a crash
// or a full disk never leaves a half-written file behind.
void ReplaceFile(const std::string& path, const std::string& text) {
  // The temporary file sits in the same folder as path, so the rename stays on one file system.
  // mkostemp replaces the XXXXXX suffix.
  std::string temp = path + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) throw TIniWriteError(WriteFailure(path, errno));
  const bool written = WriteAll(fd, text) && ::fchmod(fd, 0600) == 0;
  const int writeError = errno;
  if (::close(fd) != 0 || !written) {
    ::unlink(temp.c_str());
    throw TIniWriteError(WriteFailure(path, written ? errno : writeError));
  }
  // rename swaps the file in one step; a failure here leaves the old file untouched and removes
  // the temporary one.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int renameError = errno;
    ::unlink(temp.c_str());
    throw TIniWriteError(WriteFailure(path, renameError));
  }
}

bool HasLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

}  // namespace

std::string TIniFile::ReadString(std::string_view section, std::string_view key,
                                 const std::string& def) const {
  const std::vector<std::string> lines = ReadLines(path_);
  const TPlace place = FindPlace(lines, section, key);
  if (place.KeyLine == std::string::npos) return def;
  // KeyOf cannot fail here, since FindPlace set KeyLine only from a line that KeyOf had parsed.
  return std::string(KeyOf(lines[place.KeyLine])->Value);
}

int32_t TIniFile::ReadInteger(std::string_view section, std::string_view key, int32_t def) const {
  // A missing key reads as empty text, which ParseProfileInteger rejects, so def comes back.
  const std::string text = ReadString(section, key, std::string());
  int32_t value = 0;
  return ParseProfileInteger(text, value) ? value : def;
}

void TIniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  // The check comes before any reading, so a refused write leaves the file untouched.
  if (HasLineBreak(section) || HasLineBreak(key) || HasLineBreak(value)) {
    throw TIniWriteError("Unable to write to " + path_ + ": the text holds a line break");
  }
  std::vector<std::string> lines = ReadLines(path_);
  const TPlace place = FindPlace(lines, section, key);
  // The key is written as the caller spelled it, so it replaces the stored spelling's case, with
  // no blanks around '='.
  std::string line = std::string(key) + "=" + std::string(value);
  if (place.KeyLine != std::string::npos) {
    lines[place.KeyLine] = std::move(line);
  } else if (place.InsertAt != std::string::npos) {
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(place.InsertAt), std::move(line));
  } else {
    std::string header(1, '[');
    header.append(section).push_back(']');
    lines.push_back(std::move(header));
    lines.push_back(std::move(line));
  }
  // Every line, the last included, ends in '\n'.
  std::string text;
  for (const std::string& each : lines) {
    text += each;
    text += '\n';
  }
  ReplaceFile(path_, text);
}

bool ParseProfileInteger(std::string_view text, int32_t& value) {
  // A bare "0x" is not taken as hex because its size must exceed 2. It falls to decimal and fails
  // on the 'x'.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  std::string_view digits = hex ? text.substr(2) : text;
  bool negative = false;
  // Signs are allowed only in decimal, so "-0x10" fails on the 'x'.
  if (!hex && !digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return false;
  const int base = hex ? 16 : 10;
  // Hex texts may use all 32 bits (0xFFFFFFFF is -1); decimal ones must fit the signed range.
  const uint64_t limit = hex ? 0xFFFFFFFFull : (negative ? 0x80000000ull : 0x7FFFFFFFull);
  uint64_t magnitude = 0;
  for (const char c : digits) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (hex && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (hex && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return false;
    magnitude = magnitude * base + static_cast<uint64_t>(digit);
    // Checked after each digit, so magnitude never exceeds limit*16+15 and cannot overflow 64
    // bits. "2147483648" passes only with a leading '-'.
    if (magnitude > limit) return false;
  }
  if (hex) {
    // 0xFFFFFFFF becomes -1 through the conversion from unsigned to signed.
    value = static_cast<int32_t>(static_cast<uint32_t>(magnitude));
  } else {
    // For "-2147483648", magnitude 0x80000000 is negated in 64 bits and then fits int32 exactly.
    value = negative ? static_cast<int32_t>(-static_cast<int64_t>(magnitude))
                     : static_cast<int32_t>(magnitude);
  }
  return true;
}

std::string UserCacheFolder() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  // A relative XDG_CACHE_HOME is ignored.
  if (cache != nullptr && cache[0] == '/') return cache;
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') {
    // Without a usable HOME, the password database is asked, and "/" is the last resort.
    const passwd* entry = ::getpwuid(::getuid());
    home = entry != nullptr ? entry->pw_dir : "/";
  }
  std::string folder = home;
  // This avoids a doubled slash, so a home of "/" gives "/.cache".
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder + ".cache";
}

bool MakePrivateFolders(const std::string& folder) {
  struct stat info {};
  // An existing path answers at once: true only for a directory. An existing file is never
  // replaced.
  if (::stat(folder.c_str(), &info) == 0) return S_ISDIR(info.st_mode);
  const size_t cut = folder.find_last_of('/');
  // Recurses on the parent first. A cut at index 0 stops at the root, so "/a" creates only "/a".
  if (cut != std::string::npos && cut > 0 && !MakePrivateFolders(folder.substr(0, cut))) {
    return false;
  }
  // EEXIST covers another process creating the folder between stat and mkdir. The process umask
  // still filters the mode.
  return ::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

}  // namespace fetchwell
