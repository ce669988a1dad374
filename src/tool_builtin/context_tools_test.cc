/*
 * Checks both context tools against a fake service placed in the call context. The tests first
 * send bad arguments with a bare background context, where reaching the "unavailable" error proves
 * that the arguments passed validation. They then add the fake and compare what it received and
 * the exact text the tool returned.
 */
#include "tool_builtin/context_tools.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tool/call_context.h"

namespace qm::tool::builtin {
namespace {

// Records what reached the agent's side and answers fixed results.
class Service : public ContextCompressor, public ContextRecaller {
 public:
  Result<CompressResult> CompressContext(const Context&, const CompressRequest& req) override {
    seen = req;
    // The direction is echoed but the anchor is fixed, so the expected JSON shows "fix it" where
    // the request held "fix", which proves that the output comes from the result and not from the
    // request.
    return CompressResult{"noop", req.Direction, "fix it", 0, 10, 10, "", "selected range is empty"};
  }
  Result<RecallResult> RecallContext(const Context&, const RecallRequest& req) override {
    positions = req.Positions;
    // The text already ends in a newline, which exercises the branch of renderRecall that adds
    // none.
    return RecallResult{"#4\nfour\n#7\nseven\n", {4, 7}, {9999}, 12, 1988};
  }
  CompressRequest seen;
  std::vector<int64_t> positions;
};

TEST(CompressToolTest, ValidatesBeforeAskingTheAgent) {
  CompressTool t;
  EXPECT_TRUE(t.ReadOnly());
  EXPECT_TRUE(t.PlanModeSafe());
  EXPECT_TRUE(t.Sequential(Background(), "{}"));
  auto schema = nlohmann::json::parse(t.Schema());
  EXPECT_EQ(schema["required"], nlohmann::json::parse(R"(["direction","anchor"])"));
  EXPECT_EQ(schema["properties"]["anchor"]["maxLength"], 512);
  // Looks at the raw string, because layout and key order are lost once the schema has been
  // parsed.
  EXPECT_TRUE(t.Schema().find("\n  \"anchor\": {\"type\": \"string\", \"minLength\": 1") != std::string::npos);

  struct Row {
    std::string args, error;
  };
  // The bad values sit one step past a limit, 513 and 2001 bytes. The last row is the counterpart:
  // a padded direction, an anchor of exactly 512 bytes and an unknown key all pass, leaving only
  // the missing compressor to fail on.
  const Row rows[] = {
      {"[1]", "invalid compress args: "},
      {R"({"direction":"After","anchor":"x"})", "compress: direction must be before or after"},
      {R"({"direction":"before","anchor":"  "})", "compress: anchor must not be empty"},
      {R"({"direction":"before","anchor":")" + std::string(513, 'a') + R"("})", "compress: anchor exceeds 512 bytes"},
      {R"({"direction":"before","anchor":"x","focus":")" + std::string(2001, 'f') + R"("})",
       "compress: focus exceeds 2000 bytes"},
      {R"({"direction":" after ","anchor":")" + std::string(512, 'a') + R"(","extra":1})",
       "compress is unavailable outside an active agent session"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.args.substr(0, 40));
    auto got = t.Execute(Background(), r.args);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Message().starts_with(r.error)) << got.error().Message();
  }

  auto svc = std::make_shared<Service>();
  Context ctx = WithContextCompressor(Background(), svc);
  auto ok = t.Execute(ctx, R"({"direction":" before ","anchor":" fix ","focus":" keep paths "})");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(svc->seen.Direction, "before");
  EXPECT_EQ(svc->seen.Anchor, "fix");
  EXPECT_EQ(svc->seen.Focus, "keep paths");
  // Compared as text and not as parsed JSON, which pins the key order and the empty "mode" that is
  // still written.
  EXPECT_EQ(*ok, R"({"status":"noop","direction":"before","anchor":"fix it","messages":0,"source_tokens":10,)"
                 R"("projection_tokens":10,"mode":"","reason":"selected range is empty"})");
}

TEST(RecallToolTest, ValidatesAndRendersTheFooter) {
  RecallTool t;
  EXPECT_TRUE(t.ReadOnly());
  EXPECT_TRUE(t.PlanModeSafe());
  EXPECT_EQ(nlohmann::json::parse(t.Schema())["properties"]["positions"]["maxItems"], 8);
  EXPECT_EQ(t.Execute(Background(), R"({"positions":[]})").error().Message(),
            "recall: positions must name at least one #n address");
  // Nine positions, one more than the limit.
  EXPECT_EQ(t.Execute(Background(), R"({"positions":[1,2,3,4,5,6,7,8,9]})").error().Message(),
            "recall: at most 8 positions per call");
  EXPECT_TRUE(t.Execute(Background(), R"({"positions":"4"})").error().Message().starts_with("invalid recall args: "));
  // A negative position is not an argument error, so the call fails only at the lookup of the
  // service.
  EXPECT_EQ(t.Execute(Background(), R"({"positions":[-1]})").error().Message(),
            "recall is unavailable outside an active agent session");

  auto svc = std::make_shared<Service>();
  auto got = t.Execute(WithContextRecaller(Background(), svc), R"({"positions":[4,7,9999]})");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(svc->positions, (std::vector<int64_t>{4, 7, 9999}));
  EXPECT_EQ(*got,
            "#4\nfour\n#7\nseven\n\n[recalled #4, #7; 12 tokens; 1988 left before the next compaction; no longer "
            "addressable: #9999]");
  // With no positions at all the footer says "nothing" and has no clause about missing ones.
  EXPECT_EQ(renderRecall("x", {}, {}, 0, 5), "x\n\n[recalled nothing; 0 tokens; 5 left before the next compaction]");
}

}  // namespace
}  // namespace qm::tool::builtin
