// Sets environment variables for the span of a test and puts the earlier values back.
#pragma once

#include <stdlib.h>

#include <map>
#include <optional>
#include <string>

namespace fetchwell::test {

class TScopedEnvironment {
 public:
  TScopedEnvironment() = default;
  ~TScopedEnvironment() {
    // Each name touched goes back to its state from before its first change, visited in name
    // order.
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  TScopedEnvironment(const TScopedEnvironment&) = delete;
  TScopedEnvironment& operator=(const TScopedEnvironment&) = delete;

  void Set(const std::string& name, const std::string& value) {
    Save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) {
    Save(name);
    ::unsetenv(name.c_str());
  }

 private:
  void Save(const std::string& name) {
    // Only the first Set or Unset of a name saves it: with FOO unset, Set("FOO","a") then
    // Set("FOO","b") keeps the saved entry as nullopt, so the destructor unsets FOO.
    if (saved_.count(name)) return;
    const char* value = ::getenv(name.c_str());
    // nullopt marks an absent variable, so restoring unsets it instead of setting it to an empty
    // value.
    saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace fetchwell::test
