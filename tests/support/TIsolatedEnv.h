// The environment for a program a test runs: this process's variables, with HOME, the XDG
// folders and TMPDIR moved into a folder of the test's own, so the program never reads or
// writes the user's folders (a finished download in ~/Downloads, the record in ~/.cache).
#pragma once

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace fetchwell::test {

class TIsolatedEnv {
 public:
  // Makes root/home (with Downloads), root/run and root/tmp.
  explicit TIsolatedEnv(const std::string& root) : home_(root + "/home") {
    const std::vector<std::pair<std::string, std::string>> own = {
        {"HOME", home_},
        {"XDG_CONFIG_HOME", home_ + "/.config"},
        {"XDG_CACHE_HOME", home_ + "/.cache"},
        {"XDG_DATA_HOME", home_ + "/.local/share"},
        {"XDG_RUNTIME_DIR", root + "/run"},
        {"TMPDIR", root + "/tmp"},
    };
    std::filesystem::create_directories(home_ + "/Downloads");
    std::filesystem::create_directories(root + "/tmp");
    std::filesystem::create_directories(root + "/run");
    ::chmod((root + "/run").c_str(), 0700);
    for (char** entry = environ; *entry != nullptr; ++entry) {
      bool replaced = false;
      for (const auto& [name, value] : own)
        replaced = replaced || IsVariable(*entry, name);
      if (!replaced) entries_.emplace_back(*entry);
    }
    for (const auto& [name, value] : own)
      entries_.push_back(name + "=" + value);
    for (std::string& entry : entries_)
      pointers_.push_back(entry.data());
    pointers_.push_back(nullptr);
  }
  TIsolatedEnv(const TIsolatedEnv&) = delete;
  TIsolatedEnv& operator=(const TIsolatedEnv&) = delete;

  // For posix_spawn and execve; valid while this object lives.
  char** Envp() { return pointers_.data(); }
  const std::string& Home() const { return home_; }

 private:
  static bool IsVariable(const char* entry, const std::string& name) {
    return std::strncmp(entry, name.c_str(), name.size()) == 0 && entry[name.size()] == '=';
  }

  std::string home_;
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

}  // namespace fetchwell::test
