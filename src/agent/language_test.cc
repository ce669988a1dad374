/*
 * Pins the behaviour of the language preferences through the agent's own names for them:
 * normalising a setting, inferring a language from message text, putting a language block in front
 * of a message, and carrying a preference in a context. Expected values are exact, block sizes
 * included, so a change of wording or of a counting rule shows up here.
 */
#include <gtest/gtest.h>

#include "agent/language.h"

namespace qm::agent {
namespace {

TEST(LanguageTest, BlockSizesAndNormalisation) {
  // These sizes are in bytes, not characters, so a Chinese character in UTF-8 counts as three and
  // even a one-word edit to a block must update its number.
  EXPECT_EQ(kResponseLanguageBlockEN.size(), 273u);
  EXPECT_EQ(kResponseLanguageBlockZH.size(), 284u);
  EXPECT_EQ(kReasoningLanguageBlockEN.size(), 339u);
  EXPECT_EQ(kReasoningLanguageBlockZH.size(), 437u);
  // Padding and case are ignored, but a region tag such as zh-CN is not recognised and ends as
  // auto, just like an empty or unknown value.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{" EN ", "en"}, {"english", "en"}, {"Chinese", "zh"}, {"中文", "zh"},
               {"cn", "zh"},   {"zh-CN", "auto"}, {"", "auto"},      {"klingon", "auto"}};
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeResponseLanguage(c.in), c.want) << c.in;
    EXPECT_EQ(NormalizeReasoningLanguage(c.in), c.want) << c.in;
  }
}

TEST(LanguageTest, InferenceFromText) {
  struct Case {
    std::string text;
    const char* want;
  } cases[] = {
      {"修复解析 parser", "zh"},               // H 4 > W 1
      {"please fix the parser 中文", "auto"},  // H 2, W 4, no punctuation
      {"please fix the parser 中文。", "zh"},  // U+3002
      {"修 fixed.", "zh"},                     // a word with a final period is code: W 0 < H 1
      {"src/中文 foo_bar 中文.go camelCase a", "auto"},
      {"<workspace>\nCurrent workspace: \"/x\".\n</workspace>\n\n", "auto"},
      {"Referenced context: <file path=\"a\">英文内容很多很多</file> fix the parser now", "auto"},
      {"Referenced context: <file path=\"a\">x</file> <dir>y</dir> 修复这个问题", "zh"},
      {"Referenced context: <other>fix it now please</other> 修复", "auto"},
  };
  for (const auto& c : cases) EXPECT_EQ(InferReasoningLanguageFromText(c.text), c.want) << c.text;
  // An explicit setting wins, so Chinese text does not turn en into zh.
  EXPECT_EQ(ResolveReasoningLanguage("en", "修复解析"), "en");
  for (const char* code : {"a/b", "x\\y", "`x`", "foo_bar", "a.b", "9.", "fooBar"})
    EXPECT_TRUE(tokenIsCode(code)) << code;
  // A leading underscore alone does not make code, and neither do plain capitals: foo_bar and
  // fooBar qualify, _x and ABC do not.
  for (const char* word : {"_x", "Hello", "ABC", "中文"}) EXPECT_FALSE(tokenIsCode(word)) << word;
}

TEST(LanguageTest, BlocksAreAddedOnce) {
  EXPECT_EQ(WithResponseLanguage("hi", "auto"), "hi");
  std::string en = WithResponseLanguage("hi", "EN");
  EXPECT_EQ(en, std::string(kResponseLanguageBlockEN) + "\n\nhi");
  // The block already present wins even when another language is asked for, so composing a message
  // twice cannot stack two blocks.
  EXPECT_EQ(WithResponseLanguage(en, "zh"), en);

  EXPECT_EQ(WithReasoningLanguageForSource("fix it", "auto", "fix it"), "fix it");
  EXPECT_EQ(WithReasoningLanguageForSource("x", "en", "修复解析"), std::string(kReasoningLanguageBlockEN) + "\n\nx");
  // Behind a workspace block the existing block is found; an unclosed one does not count.
  std::string led = "<workspace>\nw\n</workspace>\n\n" + std::string(kReasoningLanguageBlockZH) + "\n\nq";
  EXPECT_TRUE(hasLeadingInjectedBlock(led, "reasoning-language"));
  EXPECT_EQ(WithReasoningLanguageForSource(led, "zh", ""), led);
  EXPECT_FALSE(hasLeadingInjectedBlock("<reasoning-language>\nunclosed", "reasoning-language"));
  EXPECT_FALSE(hasLeadingInjectedBlock("<workspace>\nunclosed <reasoning-language>x</reasoning-language>",
                                       "reasoning-language"));
  // A block counts only at the start of the text, not after other words.
  EXPECT_FALSE(hasLeadingInjectedBlock("text <workspace>x</workspace>", "workspace"));

  auto [rest, found] = trimLeadingTransientBlock("<a>x</a> \n\tnext", "a");
  EXPECT_TRUE(found);
  // Whitespace after the closing tag goes with the block, here a space, a newline and a tab.
  EXPECT_EQ(rest, "next");
  EXPECT_FALSE(trimLeadingTransientBlock("<a>x", "a").second);
}

TEST(LanguageTest, ContextValues) {
  EXPECT_EQ(ResponseLanguageFromContext(Background()), "auto");
  EXPECT_EQ(ReasoningLanguageFromContext(Background()), "auto");
  // The preference is normalised somewhere between storing and reading, so callers may pass raw
  // settings.
  EXPECT_EQ(ResponseLanguageFromContext(WithResponseLanguagePreference(Background(), " English ")), "en");
  EXPECT_EQ(ReasoningLanguageFromContext(WithReasoningLanguagePreference(Background(), "中文")), "zh");
}

}  // namespace
}  // namespace qm::agent
