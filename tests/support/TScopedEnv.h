// Sets (or unsets) one environment variable for a scope and puts back what was there before,
// even when an assertion ends the test early.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

namespace fetchwell::test {

class TScopedEnv {
 public:
  // value nullopt: the variable is unset for the scope.
  TScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) saved_ = old;
    Apply(value);
  }
  ~TScopedEnv() { Apply(saved_); }
  TScopedEnv(const TScopedEnv&) = delete;
  TScopedEnv& operator=(const TScopedEnv&) = delete;

  void Set(const std::optional<std::string>& value) { Apply(value); }

 private:
  void Apply(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace fetchwell::test
