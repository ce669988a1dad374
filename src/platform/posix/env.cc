/*
 * Reads and changes the process environment behind one mutex: look-ups and the full listing take
 * it shared, changes take it exclusively. Keys are checked before the lock is taken, and values
 * leave as copies. Code that calls getenv or setenv directly is not held back by this lock.
 */
#include "platform/env.h"

#include <cerrno>

#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include <unistd.h>

#include "platform/oserror.h"

extern char** environ;

namespace qm::platform {
namespace {

std::shared_mutex& EnvMutex() {
  static std::shared_mutex mu;
  return mu;
}

bool ValidKey(std::string_view key) {
  // An '=' would end the name early in a NAME=value entry, and a zero byte would cut the C string
  // short.
  return !key.empty() && key.find('=') == std::string_view::npos && key.find('\0') == std::string_view::npos;
}

}  // namespace

std::optional<std::string> LookupEnv(std::string_view key) {
  if (!ValidKey(key)) return std::nullopt;
  std::string k(key);
  std::shared_lock lock(EnvMutex());
  const char* v = ::getenv(k.c_str());
  if (v == nullptr) return std::nullopt;
  // Copied while the lock is held, since a later setenv may overwrite or free the text v points
  // to.
  return std::string(v);
}

std::string Getenv(std::string_view key) { return LookupEnv(key).value_or(std::string()); }

Result<> Setenv(std::string_view key, std::string_view value) {
  if (!ValidKey(key) || value.find('\0') != std::string_view::npos) return Failf("setenv: invalid argument");
  std::string k(key), v(value);
  std::unique_lock lock(EnvMutex());
  if (::setenv(k.c_str(), v.c_str(), 1) != 0) return Fail(NewOSError("setenv", "", errno));
  return Ok();
}

Result<> Unsetenv(std::string_view key) {
  if (!ValidKey(key)) return Failf("unsetenv: invalid argument");
  std::string k(key);
  std::unique_lock lock(EnvMutex());
  if (::unsetenv(k.c_str()) != 0) return Fail(NewOSError("unsetenv", "", errno));
  return Ok();
}

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  std::shared_lock lock(EnvMutex());
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace qm::platform
