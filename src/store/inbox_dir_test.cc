/*
 * Runs a table of paths through the naming function; ".json" is not the transcript suffix, so it
 * stays in the name, and blank input gives an empty string.
 */
#include "store/inbox_dir.h"

#include <gtest/gtest.h>

namespace qm::store {
namespace {

TEST(SessionInboxDirTest, Forms) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"/s/abc.jsonl", "/s/abc.inbox"},
      {"  /s/abc.jsonl \n", "/s/abc.inbox"},
      {"/s/abc", "/s/abc.inbox"},
      {"/s/abc.json", "/s/abc.json.inbox"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SessionInboxDir(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace qm::store
