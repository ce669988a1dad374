/*
 * Opens the C library through DynamicLibrary, calls a function found in it, and checks the error
 * text both for a library that does not load and for a symbol that does not exist.
 */
#include "platform/dynlib.h"

#include <gtest/gtest.h>

#include <cstring>

namespace qm::platform {
namespace {

TEST(DynamicLibraryTest, OpensAndFindsAFunction) {
  auto lib = DynamicLibrary::Open("libc.so.6");
  ASSERT_TRUE(lib.has_value()) << lib.error().Message();
  EXPECT_EQ(lib->Name(), "libc.so.6");
  auto sym = lib->Symbol("strlen");
  ASSERT_TRUE(sym.has_value()) << sym.error().Message();
  // Symbol gives an untyped address, so the cast has to spell out strlen's real signature; calling
  // through a wrong type would be undefined.
  auto* fn = reinterpret_cast<size_t (*)(const char*)>(*sym);
  EXPECT_EQ(fn("four"), 4u);

  // Moving hands the library over; the moved-from one finds nothing.
  DynamicLibrary moved = std::move(*lib);
  EXPECT_TRUE(moved.Symbol("strlen").has_value());
  EXPECT_FALSE(lib->Symbol("strlen").has_value());
}

TEST(DynamicLibraryTest, FailuresNameTheLibraryAndTheLoadersReason) {
  auto missing = DynamicLibrary::Open("libquillmot-no-such-library.so.9");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Message().starts_with("cannot load libquillmot-no-such-library.so.9: "))
      << missing.error().Message();
  // The loader's own words follow, not an empty reason.
  EXPECT_NE(missing.error().Message().find("No such file"), std::string::npos) << missing.error().Message();

  // The library has to load here, so that the failure comes from the symbol lookup and its message
  // can name both.
  auto lib = DynamicLibrary::Open("libc.so.6");
  ASSERT_TRUE(lib.has_value());
  auto sym = lib->Symbol("quillmot_no_such_symbol");
  ASSERT_FALSE(sym.has_value());
  EXPECT_TRUE(sym.error().Message().starts_with("cannot find quillmot_no_such_symbol in libc.so.6: "))
      << sym.error().Message();
}

}  // namespace
}  // namespace qm::platform
