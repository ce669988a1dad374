/*
 * Checks lookup and both printed forms of a Set, empty and filled.
 */
#include "ablation/ablation.h"

#include <gtest/gtest.h>

namespace qm::ablation {
namespace {

TEST(SetTest, EmptySet) {
  for (const Set& s : {Set(), Set(std::map<Module, bool, std::less<>>{})}) {
    EXPECT_TRUE(s.Empty());
    EXPECT_EQ(s.Arm(), "full");
    EXPECT_EQ(s.String(), "none");
    for (std::string_view m : Modules) EXPECT_FALSE(s.Off(m));
  }
}

// The map would give evidence before upstream anyway; the mixed set below is the one that tells
// module order from alphabetical order.
TEST(SetTest, ModulesInFixedOrder) {
  Set s({{"upstream", true}, {"evidence", true}});
  EXPECT_EQ(s.Arm(), "no-evidence+no-upstream");
  EXPECT_EQ(s.String(), "evidence,upstream");
  EXPECT_TRUE(s.Off("upstream"));
  EXPECT_FALSE(s.Off("planner"));

  // The map holds these as bogus, compaction, full-fold, planner; their ranks 0, 4, 5, 1 move
  // planner up to second place.
  Set mixed({{"compaction", true}, {"planner", false}, {"full-fold", true}, {"bogus", true}});
  EXPECT_FALSE(mixed.Empty());
  EXPECT_FALSE(mixed.Off("planner"));  // listed, but not off
  EXPECT_TRUE(mixed.Off("bogus"));
  // Every entry is listed whatever its value; unknown names sort first.
  EXPECT_EQ(mixed.Arm(), "no-bogus+no-planner+no-compaction+no-full-fold");
  EXPECT_EQ(mixed.String(), "bogus,planner,compaction,full-fold");
}

}  // namespace
}  // namespace qm::ablation
