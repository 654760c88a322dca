#pragma once
// Sets an environment variable (nullopt unsets it) for the life of the object and restores the
// previous value (or its absence) afterwards. Not thread-safe: the environment is process-wide,
// so use it only where no other thread reads the variable at the same time (a process's set-up,
// a test).

#include <stdlib.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace glimmerbox::base {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;                  // the variable, a literal that outlives the object
  std::optional<std::string> saved_;  // its value before, none when it was unset
};

}  // namespace glimmerbox::base
