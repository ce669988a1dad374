/*
 * Checks that names match exactly, so letter case and blanks count, and that Or gives way to its
 * fallback only for an invalid name.
 */
#include "surface/surface.h"

#include <gtest/gtest.h>

namespace qm::surface {
namespace {

TEST(SurfaceTest, OnlyTheFiveNamesAreValid) {
  for (const char* s : {"desktop", "cli", "serve", "remote", "bot"}) EXPECT_TRUE(Surface(s).Valid()) << s;
  for (const char* s : {"Desktop", "", " cli", "web"}) {
    EXPECT_FALSE(Surface(s).Valid()) << s;
    EXPECT_EQ(Surface(s).Or(kCLI), kCLI) << s;
  }
  EXPECT_EQ(Surface("bot").Or(kCLI).String(), "bot");
}

}  // namespace
}  // namespace qm::surface
