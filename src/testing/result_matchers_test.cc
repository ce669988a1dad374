/*
 * Runs each matcher over a success, a wrapped sentinel and a plain error, then checks the
 * explanation a failed match writes to its listener.
 */
#include "testing/result_matchers.h"

#include <gtest/gtest.h>

namespace qm::testing {
namespace {

using ::testing::Not;

const Error kGone = Error::Sentinel("gone");

TEST(ResultMatchers, TellSuccessMessageAndSentinelApart) {
  const Result<int> ok = 7;
  // Wrap puts its formatted text before the sentinel's, giving "read a.txt: gone", and the
  // sentinel can still be found inside.
  const Result<int> wrapped = Fail(Wrap(kGone, "read {}", "a.txt"));
  const Result<> plain = Fail(Error::New("other"));

  EXPECT_THAT(ok, IsOk());
  EXPECT_THAT(Result<>(), IsOk());
  EXPECT_THAT(Error(), IsOk());
  EXPECT_THAT(wrapped, Not(IsOk()));

  EXPECT_THAT(wrapped, HasMessage("read a.txt: gone"));
  EXPECT_THAT(wrapped, Not(HasMessage("gone")));
  // A success carries no message at all, so even the empty text must not match it.
  EXPECT_THAT(ok, Not(HasMessage("")));
  EXPECT_THAT(kGone, HasMessage("gone"));

  EXPECT_THAT(wrapped, ErrorIs(kGone));
  EXPECT_THAT(plain, Not(ErrorIs(kGone)));
  EXPECT_THAT(ok, Not(ErrorIs(kGone)));
}

TEST(ResultMatchers, ExplainTheError) {
  const Result<int> bad = Fail(Error::New("boom"));
  ::testing::StringMatchResultListener listener;
  EXPECT_FALSE(::testing::ExplainMatchResult(IsOk(), bad, &listener));
  EXPECT_EQ(listener.str(), "failed with \"boom\"");
}

}  // namespace
}  // namespace qm::testing
