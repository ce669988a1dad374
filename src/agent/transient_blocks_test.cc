#include <gtest/gtest.h>

#include "agent/context/transient_blocks.h"
#include "agent/delegation/handoff.h"
#include "agent/language.h"
#include "agent/steer_text.h"

namespace qm::agent {
namespace {

const std::string kWorkspace = WorkspaceBlock("/w");

provider::Message Msg(std::string role, std::string content, std::string raw = "", std::string provider_content = "") {
  provider::Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  m.RawContent = std::move(raw);
  m.ProviderContent = std::move(provider_content);
  return m;
}

TEST(TransientBlocksTest, Strip) {
  const std::string policy =
      "<execution-policy preset=\"balanced\" version=\"3\">\nverify=targeted\n</execution-policy>";
  const std::string recall = "<memory-recall>\nfacts\n</memory-recall>";
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {kWorkspace + "\n\nfix the bug", "fix the bug"},
      {std::string(kReasoningLanguageBlockZH) + "\n\n" + std::string(kResponseLanguageBlockEN) + "\n\n" + kWorkspace +
           "\n\nfix the bug",
       "fix the bug"},
      {"<workspace>\nx\n</response-language>\nrest", "rest"},
      {"intro\n" + kWorkspace, "intro\n" + kWorkspace},
      {"<active-goal contract=\"full\">\ng\n</active-goal>\n\nask", "ask"},
      {"<workspaces>\nx\n</workspaces>\nask", "<workspaces>\nx\n</workspaces>\nask"},
      {"ask\n\n" + recall + "\n\n" + policy, "ask"},
      {"ask\n\n" + policy + "\n\n" + recall, "ask\n\n" + policy},
      {"ask\n\n" + std::string(kVedidaduRuntimeBlock) + "\n", "ask"},
      {"ask\n\n" + std::string(kVedidaduRuntimeBlock.substr(0, kVedidaduRuntimeBlock.size() - 19)) +
           "</delivery-runtime>",
       "ask"},
      {"a <memory-compiler-execution> {\"source_event\":\" typed \",\"planner_ir\":{\"source_event\":\"\"}} "
       "</memory-compiler-execution> b",
       "a typed b"},
      {"<memory-compiler-execution>{\"planner_ir\":{\"source_event\":\"inner\"}}</memory-compiler-execution>", "inner"},
      {"a <memory-compiler-execution>not json</memory-compiler-execution>b", "a b"},
      {"keep  <memory-compiler-execution>{\"source_event\":\"x\"}", "keep"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripTransientUserBlocks(c.in), c.want) << c.in;
  EXPECT_EQ(kVedidaduRuntimeBlock.size(), 431u);

  // A huge message whose leading block never closes is kept whole.
  std::string huge = "<workspace>\n" + std::string(1 << 20, 'x');
  EXPECT_EQ(StripTransientUserBlocks(huge), huge);
}

TEST(TransientBlocksTest, PreviewsAndClassification) {
  std::string handoff = formatHandoffWithDecision("Fix bug", "P", {}, "light");
  EXPECT_EQ(UserPreviewText(kWorkspace + "\n\n" + handoff), "Fix bug");
  provider::Message m = Msg("user", "full text", " typed ");
  EXPECT_EQ(UserMessageText(m), "typed");
  m.RawContent = "   ";
  EXPECT_EQ(UserMessageText(m), "");

  EXPECT_FALSE(IsUserAuthoredTurn(kWorkspace + "\n\n"));
  EXPECT_FALSE(IsUserAuthoredTurn(kWorkspace + "\n\nContinue pursuing the active goal now"));
  EXPECT_FALSE(IsUserAuthoredTurn(std::string(kUserSteerWrapper) + "\nfix the tests"));
  EXPECT_TRUE(IsUserAuthoredTurn(kWorkspace + "\n\nfix the tests"));
  EXPECT_TRUE(IsSyntheticUserText("Plan approved — plan mode is off; go"));
  // The readiness continuation's prompt is the host's, also behind the language block.
  EXPECT_FALSE(IsUserAuthoredTurn("<response-language>\nEnglish\n</response-language>\n\n"
                                  "This turn ended with work still outstanding:\n- tests\nDo the remaining work."));
}

TEST(TransientBlocksTest, SteerText) {
  struct Case {
    std::string in;
    bool ok;
    std::string want;
  } cases[] = {
      {std::string(kUserSteerWrapper) + "\nfix the tests", true, "fix the tests"},
      {std::string(kUserSteerWrapper) + "fix", true, "fix"},
      {std::string(kResponseLanguageBlockEN) + "\n\n" + std::string(kHostNoticeWrapper) + "\nnote", true, "note"},
      {std::string(kUserSteerWrapper) + "\nx\n\n" + std::string(kVedidaduRuntimeBlock), true, "x"},
      {"hello " + std::string(kUserSteerWrapper), false, ""},
      {std::string(kResponseLanguageBlockEN) + "\n\nplain", false, ""},
  };
  for (const auto& c : cases) {
    auto [text, ok] = SteerText(c.in);
    EXPECT_EQ(ok, c.ok) << c.in;
    EXPECT_EQ(text, c.want) << c.in;
  }
}

TEST(TransientBlocksTest, LegacyMigration) {
  std::vector<provider::Message> msgs = {
      Msg("user", "typed", "", kWorkspace + "\n\ntyped"),
      Msg("user", kWorkspace + "\n\nasked"),
      Msg("assistant", kWorkspace + "\n\nx", "", "p"),
      Msg("user", "plain"),
      // No tag at all, only the handoff heading.
      Msg("user", "  " + formatHandoffWithDecision("Fix bug", "P", {}, "light")),
      Msg("user", "plain with trailing blanks" + std::string(150, ' ')),
  };
  auto once = migrateLegacyProviderContent(msgs);
  ASSERT_TRUE(once);
  EXPECT_EQ((*once)[4].RawContent, "Fix bug");
  EXPECT_EQ((*once)[5], msgs[5]);
  EXPECT_EQ((*once)[0].Content, kWorkspace + "\n\ntyped");
  EXPECT_EQ((*once)[0].RawContent, "typed");
  EXPECT_EQ((*once)[0].ProviderContent, "");
  EXPECT_EQ((*once)[1].RawContent, "asked");
  EXPECT_EQ((*once)[2], msgs[2]);
  EXPECT_EQ((*once)[3], msgs[3]);
  EXPECT_EQ(msgs[0].ProviderContent, kWorkspace + "\n\ntyped") << "the input is not modified";
  EXPECT_FALSE(migrateLegacyProviderContent(*once)) << "a second run changes nothing";
}

TEST(TransientBlocksTest, AssistantDisplay) {
  EXPECT_EQ(StripGoalMarkers("done\n[goal:complete]\n[NO_CHANGES]\n[GOAL:COMPLETE]\n  [goal:blocked: waiting]\n"
                             "[goal:blocked:]\n  kept  "),
            "done\n[GOAL:COMPLETE]\n⚠️ Blocked:  waiting\n  kept");
  EXPECT_EQ(StripAutoResearchEvidenceBlocks("a<autoresearch-evidence>x</autoresearch-evidence>b "
                                            "<autoresearch-evidence>open"),
            "ab");
  EXPECT_EQ(DisplayAssistantText("hi\n[goal:continue]"), "hi");
}

TEST(TransientBlocksTest, WorkspaceAndMarkers) {
  EXPECT_EQ(WorkspaceBlock(""), "");
  EXPECT_EQ(WorkspaceBlock("C:\\Users\\me\\repo"),
            "<workspace>\nCurrent workspace: \"C:\\\\Users\\\\me\\\\repo\". Shell commands start there and every tool "
            "resolves relative paths from it.\n</workspace>");
  EXPECT_EQ(WithWorkspace("t", ""), "t");
  std::string once = WithWorkspace("t", "/w");
  EXPECT_EQ(WithWorkspace(once, "/w"), once);
  EXPECT_EQ(PastedTextMarkerLength("[Pasted text #2 · 14 lines]  \nbody"),
            std::string("[Pasted text #2 · 14 lines]  \n").size());
  EXPECT_GT(PastedTextMarkerLength("[已粘贴文本 #1 · 3 行]x"), 0u);
  EXPECT_EQ(PastedTextMarkerLength("x [Pasted text #2 · 14 lines]"), 0u);
}

TEST(TransientBlocksTest, ContextValues) {
  EXPECT_EQ(RawUserInput(Background(), "fb"), "fb");
  EXPECT_EQ(RawUserInput(WithRawUserInput(Background(), ""), "fb"), "");

  Context ctx = WithVisionRouting(Background(), " vision/m ", [](std::string_view ref) { return ref == "seer"; });
  EXPECT_EQ(visionRefFor(ctx, "main"), "main") << "no images";
  EXPECT_EQ(subagentImageNote(ctx), "");
  ctx = WithSubagentImageCandidates(ctx, {"a.png", "b.png"});
  EXPECT_EQ(visionRefFor(ctx, "seer"), "seer");
  EXPECT_EQ(visionRefFor(ctx, "main"), "vision/m");
  EXPECT_TRUE(subagentImageNote(ctx).starts_with("<attached-images>\nThe 2 image(s)"));
}

}  // namespace
}  // namespace qm::agent
