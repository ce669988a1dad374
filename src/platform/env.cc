/*
 * Changes the process environment and undoes the changes on destruction: Set and Unset read the
 * old value, write the new one and then record the old one in saved_, which the destructor walks
 * backwards.
 */
#include "platform/env.h"

#include <algorithm>
#include <stdexcept>

namespace qm::platform {

ScopedEnv::ScopedEnv(std::initializer_list<std::pair<std::string, std::optional<std::string>>> vars) {
  for (const auto& [key, value] : vars) {
    if (value) {
      Set(key, *value);
    } else {
      Unset(key);
    }
  }
}

ScopedEnv::~ScopedEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      (void)Setenv(it->first, *it->second);
    } else {
      (void)Unsetenv(it->first);
    }
  }
}

void ScopedEnv::Remember(std::string_view key, std::optional<std::string> old) {
  bool known = std::any_of(saved_.begin(), saved_.end(), [&](const auto& s) { return s.first == key; });
  // The first value seen for a key wins: after A goes from 0 to 1 to 2, saved_ still holds 0.
  if (!known) saved_.emplace_back(std::string(key), std::move(old));
}

ScopedEnv& ScopedEnv::Set(std::string_view key, std::string_view value) {
  auto old = LookupEnv(key);
  if (auto r = Setenv(key, value); !r) throw std::invalid_argument(r.error().Message() + ": " + std::string(key));
  // Recorded only once the write has succeeded, so the destructor never handles a rejected key.
  Remember(key, std::move(old));
  return *this;
}

ScopedEnv& ScopedEnv::Unset(std::string_view key) {
  auto old = LookupEnv(key);
  if (auto r = Unsetenv(key); !r) throw std::invalid_argument(r.error().Message() + ": " + std::string(key));
  Remember(key, std::move(old));
  return *this;
}

}  // namespace qm::platform
