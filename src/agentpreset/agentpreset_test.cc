/*
 * Pins how preset text is folded to one of two presets and which verification level each brings.
 * Normalizing accepts aliases and falls back on balanced, while the validity check accepts the two
 * preset names alone.
 */
#include "agentpreset/agentpreset.h"

#include <gtest/gtest.h>

namespace qm::agentpreset {
namespace {

TEST(AgentPresetTest, Normalize) {
  struct Case {
    std::string_view in, want;
  };
  // The last case starts with a no-break space, so trimming has to cover more than ASCII blanks.
  const Case cases[] = {{" Quality ", "vedidadu"}, {"deliver", "vedidadu"},        {"PERFORMANCE", "vedidadu"},
                        {"Vedidadu", "vedidadu"},  {"fast", "balanced"},           {"", "balanced"},
                        {"balanced", "balanced"},  {"\u00a0quality\t", "vedidadu"}};
  for (const Case& c : cases) {
    EXPECT_EQ(Normalize(c.in).Value(), c.want) << c.in;
    EXPECT_EQ(FromLegacyTokenMode(c.in).Value(), c.want) << c.in;
  }
  EXPECT_EQ(AgentPreset(" Deliver").String(), "vedidadu");
}

TEST(AgentPresetTest, IsValidAndPolicy) {
  EXPECT_TRUE(IsValid("Vedidadu"));
  EXPECT_TRUE(IsValid(" balanced "));
  // An alias normalizes to a preset but is not itself a valid one.
  EXPECT_FALSE(IsValid("quality"));
  EXPECT_FALSE(IsValid(""));

  auto [p, level] = PolicyOf("quality");
  EXPECT_EQ(p.Value(), "vedidadu");
  EXPECT_EQ(level, VerificationLevel::kFull);
  EXPECT_EQ(PolicyOf("anything").second, VerificationLevel::kTargeted);
  EXPECT_EQ(String(VerificationLevel::kNone), "none");
  EXPECT_EQ(String(VerificationLevel::kTargeted), "targeted");
  EXPECT_EQ(String(VerificationLevel::kFull), "full");
}

}  // namespace
}  // namespace qm::agentpreset
