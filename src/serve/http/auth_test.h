// Gate options and password hashes for the tests of the authentication gate.
#pragma once

#include <crypt.h>
#include <gtest/gtest.h>

#include <string>

#include "base/clock.h"
#include "serve/http/auth.h"

namespace qm::serve::authtest {

// The argument order is mode, token, hash, secret, clock, proxy, so a test that needs only the
// proxy flag must still spell out the ones before it.
inline AuthOptions opts(std::string mode, std::string token, std::string hash = "", std::string secret = "",
                        Clock* clock = nullptr, bool proxy = false) {
  AuthOptions o;
  o.Mode = std::move(mode);
  o.Token = std::move(token);
  o.PasswordHash = std::move(hash);
  o.CookieSecret = std::move(secret);
  o.Clock = clock;
  o.BehindProxy = proxy;
  return o;
}

// Cost 4 is the lowest bcrypt accepts, which keeps tests quick. With no random bytes passed in,
// the library draws its own salt, so two calls give different hashes.
inline std::string bcryptHash(const std::string& password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  EXPECT_NE(crypt_gensalt_rn("$2b$", 4, nullptr, 0, salt, sizeof(salt)), nullptr);
  struct crypt_data data {};
  return crypt_rn(password.c_str(), salt, &data, sizeof(data));
}

}  // namespace qm::serve::authtest
