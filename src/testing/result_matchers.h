// gmock matchers for Result<T> and Error values, so that a failing check
// prints the error:
//
//   EXPECT_THAT(Load(path), IsOk());
//   EXPECT_THAT(Load(bad), HasMessage("config x: unexpected end of JSON input"));
//   EXPECT_THAT(Lock(path), ErrorIs(filelock::ErrLocked));
#pragma once

#include <expected>
#include <string>

#include <gmock/gmock.h>

#include "base/error.h"

namespace qm::testing {
namespace internal {

// The error a value holds: a Result's error, or the Error itself; nullptr
// when a Result succeeded.
template <class T>
const Error* ErrorOf(const std::expected<T, Error>& r) {
  return r ? nullptr : &r.error();
}
inline const Error* ErrorOf(const Error& e) { return e ? &e : nullptr; }

}  // namespace internal

MATCHER(IsOk, "succeeds") {
  const Error* e = internal::ErrorOf(arg);
  if (e) *result_listener << "failed with " << ::testing::PrintToString(e->Message());
  return e == nullptr;
}

MATCHER_P(HasMessage, text, "fails with the message " + ::testing::PrintToString(std::string(text))) {
  const Error* e = internal::ErrorOf(arg);
  if (!e) {
    *result_listener << "succeeded";
    return false;
  }
  *result_listener << "failed with " << ::testing::PrintToString(e->Message());
  return e->Message() == std::string(text);
}

MATCHER_P(ErrorIs, sentinel, "fails with an error that is " + ::testing::PrintToString(sentinel.Message())) {
  const Error* e = internal::ErrorOf(arg);
  if (!e) {
    *result_listener << "succeeded";
    return false;
  }
  *result_listener << "failed with " << ::testing::PrintToString(e->Message());
  return Is(*e, sentinel);
}

}  // namespace qm::testing
