#pragma once
// Sets an environment variable (nullopt unsets it) for the life of the object and restores the
// previous value afterwards. Not thread-safe: the environment is process-wide, so use it where
// no other thread of the test reads the variable at the same time.

#include <stdlib.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace glimmerbox::test {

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
  const char* name_;
  std::optional<std::string> saved_;
};

}  // namespace glimmerbox::test
