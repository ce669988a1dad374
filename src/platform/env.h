// The process environment, read and written only through this facade: glibc's
// setenv racing getenv is undefined behaviour, so every access takes one lock.
// Child environments are built from Environ().
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qm::platform {

// The value of key, or "" when it is unset.
std::string Getenv(std::string_view key);
// The value of key, or nullopt when it is unset (set-but-empty gives "").
std::optional<std::string> LookupEnv(std::string_view key);
// Fails with "setenv: invalid argument" for an empty key or one holding '=' or NUL.
Result<> Setenv(std::string_view key, std::string_view value);
Result<> Unsetenv(std::string_view key);
// A snapshot of the whole environment as KEY=VALUE entries, in the process's order.
std::vector<std::string> Environ();

// Test helper: sets and unsets variables, and puts every touched variable back
// as it was (in reverse order) on destruction. An invalid key throws
// std::invalid_argument: that is a mistake in the test.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(std::initializer_list<std::pair<std::string, std::optional<std::string>>> vars);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  ScopedEnv& Set(std::string_view key, std::string_view value);
  ScopedEnv& Unset(std::string_view key);

 private:
  void Remember(std::string_view key, std::optional<std::string> old);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace qm::platform
