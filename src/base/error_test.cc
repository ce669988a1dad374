/*
 * Checks the error chain from the caller's side: message text, sentinel identity, typed payloads
 * and the early-return macro. The cases nest wraps, joins and typed errors, because Is and As have
 * to search through all of these.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

const Error kErrLockHeld = Error::Sentinel("file lock held");

struct APIError {
  int status;
};

TEST(Error, WrapBuildsPrefixedChainAndKeepsIdentity) {
  Error e = Wrap(Wrap(kErrLockHeld, "lock {}", "/tmp/x"), "config");
  EXPECT_EQ(e.Message(), "config: lock /tmp/x: file lock held");
  EXPECT_TRUE(Is(e, kErrLockHeld));
  EXPECT_FALSE(Is(e, Error::Sentinel("file lock held")));  // same text, other identity
  // Unwrap() removes one layer, here "config", and leaves the rest of the chain whole.
  EXPECT_EQ(e.Unwrap().Message(), "lock /tmp/x: file lock held");
}

TEST(Error, AsFindsTypedPayloadThroughWrapsAndJoins) {
  Error api = Error::Typed(APIError{503}, "status 503");
  Error joined = Error::Join({Error::New("first"), Wrap(api, "provider")});
  EXPECT_EQ(joined.Message(), "first\nprovider: status 503");
  const APIError* p = As<APIError>(joined);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->status, 503);
  EXPECT_EQ(As<int>(joined), nullptr);
  EXPECT_TRUE(Is(joined, api));
}

TEST(Error, TypedErrorWithACauseReachesBoth) {
  const Error sentinel = Error::Sentinel("connection refused");
  // The chain built here runs from "settings" through the string payload, the APIError and "dial"
  // down to the sentinel, so the last check passes four layers.
  Error inner = Error::Typed(APIError{401}, "status 401", Wrap(sentinel, "dial"));
  Error outer = Wrap(Error::Typed(std::string("probe"), "probe: unreachable: status 401", inner), "settings");
  EXPECT_EQ(outer.Message(), "settings: probe: unreachable: status 401");  // the given message, not joined
  ASSERT_NE(As<std::string>(outer), nullptr);
  ASSERT_NE(As<APIError>(outer), nullptr);
  EXPECT_EQ(As<APIError>(outer)->status, 401);
  EXPECT_TRUE(Is(outer, sentinel));
}

TEST(Error, EmptyErrorsAndResults) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(fmt::format("{}", none), "<nil>");
  EXPECT_TRUE(Is(none, Error()));
  // Empty errors are dropped from a join, and a join of nothing is itself empty.
  EXPECT_FALSE(Error::Join({Error(), Error()}));
  auto f = []() -> Result<int> { return Fail(Errorf("bad {}", 1)); };
  auto g = [&]() -> Result<int> {
    // f() fails, so the macro returns its error from g and v + 1 is not reached.
    QM_ASSIGN_OR_RETURN(int v, f());
    return v + 1;
  };
  auto r = g();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "bad 1");
}

}  // namespace
}  // namespace qm
