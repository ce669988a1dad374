/*
 * Checks the limits of the view tree and the strict decoding of UI payloads, by the message each
 * refusal gives. Small builders put node trees together in memory and hand them to Validate, so a
 * kind or a depth that the JSON decoder would turn away still reaches the validator. The payload
 * tests go in through raw JSON instead, where a bad member is reported with its path, such as
 * params.body[0].kind. The tests share no state and can run in any order.
 */
#include "extension/protocol/ui.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "extension/protocol/decode.h"
#include "testing/result_matchers.h"

namespace qm::extension::protocol {
namespace {

using ::qm::testing::HasMessage;
using ::qm::testing::IsOk;

// Leaves everything but the kind unset, so Node("kv") is by itself a node that lacks what its kind
// needs.
UINode Node(std::string kind) {
  UINode n;
  n.Kind = std::move(kind);
  return n;
}
UINode Text(std::string value) {
  UINode n = Node("text");
  n.Value = std::move(value);
  return n;
}
UINode Stack(std::vector<UINode> children) {
  UINode n = Node("stack");
  n.Children = std::move(children);
  return n;
}
UIViewPayload View(std::vector<UINode> body) {
  UIViewPayload v;
  v.Body = std::move(body);
  return v;
}
// levels stacks around a text node: the text stands at level levels + 1.
UINode Nested(int levels) {
  UINode n = Text("deep");
  // The braced list copies the tree built so far on each pass, so the cost grows with the square
  // of levels; keep that in mind before raising the 2000 used below.
  for (int i = 0; i < levels; ++i) n = Stack({n});
  return n;
}

// Bounds are tried on both sides: the largest value that passes, then the first that is refused.
TEST(ViewTree, LimitsAndNeeds) {
  // Starts from a lone divider, a body that passes, so a refusal can come from nothing but the
  // change made to the slot or the anchor.
  auto with = [](auto change) {
    UIViewPayload v = View({Node("divider")});
    change(v);
    return v;
  };
  // Takes an optional so that a missing progress can be told from 0, which is a valid reading.
  auto meter = [](std::optional<double> p) {
    UINode n = Node("meter");
    n.Progress = p;
    return View({n});
  };
  // Has a value as well, so the children are the one thing wrong with it.
  auto text_with_children = Text("t");
  text_with_children.Children = {Node("divider")};
  UINode long_value = Text(std::string(4001, 'v'));
  UINode long_label = Node("button");
  // With the action set and a label present the button's needs are met, which leaves the label's
  // length, 201 against a limit of 200, as the reason to refuse.
  long_label.ActionID = "a";
  long_label.Label = std::string(201, 'l');

  // An empty message means the view must pass. The sizes sit on the limits: "tool:" and 124 more
  // bytes make 129, one over 128, and a stack counts as a node itself, so with 199 dividers it
  // holds 200 and passes, while with 200 it holds 201.
  const std::pair<UIViewPayload, std::string> cases[] = {
      {with([](UIViewPayload& v) { v.Slot = std::string(64, 's'); }), ""},
      {with([](UIViewPayload& v) { v.Slot = std::string(65, 's'); }), "view slot is longer than 64 characters"},
      {with([](UIViewPayload& v) { v.Anchor = "tool:call_1"; }), ""},
      {with([](UIViewPayload& v) { v.Anchor = "tool:"; }), R"(view anchor must name a tool call as "tool:<callId>")"},
      {with([](UIViewPayload& v) { v.Anchor = "card:x"; }), R"(view anchor must name a tool call as "tool:<callId>")"},
      {with([](UIViewPayload& v) { v.Anchor = "tool:" + std::string(124, 'x'); }),
       "view anchor is longer than 128 characters"},
      {with([](UIViewPayload& v) {
         // Either one alone passes in the cases above; the pair is what is refused.
         v.Anchor = "tool:c";
         v.Slot = "s";
       }),
       "a view cannot both stand in a slot and replace a card"},
      {View({}), "view body is empty"},
      {View(std::vector<UINode>(200, Node("divider"))), ""},
      {View(std::vector<UINode>(201, Node("divider"))), "view holds more than 200 nodes"},
      {View({Stack(std::vector<UINode>(199, Node("divider")))}), ""},
      {View({Stack(std::vector<UINode>(200, Node("divider")))}), "view holds more than 200 nodes"},
      {View({Nested(7)}), ""},
      {View({Nested(8)}), "view nests deeper than 8 levels"},
      {meter(0), ""},
      {meter(1), ""},
      {meter(1.5), "meter needs a progress between 0 and 1"},
      {meter(-0.1), "meter needs a progress between 0 and 1"},
      {meter(std::nullopt), "meter needs a progress between 0 and 1"},
      {View({text_with_children}), R"(view node "text" cannot have children)"},
      {View({[] {
         // Breaks two rules at once, no value and a child on a leaf; the expected message pins
         // that the missing value is reported first.
         UINode n = Node("text");
         n.Children = {Node("divider")};
         return n;
       }()}),
       "text needs a value"},
      {View({Text(" ")}), ""},
      {View({Node("kv")}), "kv needs a key"},
      {View({Node("pip")}), "pip needs a tone to mean anything"},
      {View({Node("markdown")}), "markdown needs a value"},
      {View({Node("button")}), "button needs an actionId and a label"},
      {View({Node("row")}), "row has no children"},
      {View({Node("blink")}), R"(unknown view node kind "blink")"},
      {View({long_value}), R"(view node "text" carries more text than a surface can show)"},
      {View({long_label}), R"(view node "button" carries more text than a surface can show)"},
  };
  for (const auto& [view, want] : cases) {
    SCOPED_TRACE(want);
    if (want.empty()) {
      EXPECT_THAT(Validate(view), IsOk());
    } else {
      EXPECT_THAT(Validate(view), HasMessage(want));
    }
  }
}

// A tree far deeper than the limit is refused at the ninth level, without
// walking the rest of it.
TEST(ViewTree, AVeryDeepTreeStopsAtTheLevelBound) {
  EXPECT_THAT(Validate(View({Nested(2000)})), HasMessage("view nests deeper than 8 levels"));
  // Received as text, the reader's nesting bound refuses it before any node is built.
  std::string deep = R"({"body":[)";
  // The brackets are left open on purpose. The outer object and array make two levels and each
  // node adds two, so 63 nodes reach 128 and the next one passes the bound, long before the reader
  // could complain of the unfinished text.
  for (int i = 0; i < 200; ++i) deep += R"({"kind":"stack","children":[)";
  EXPECT_THAT(DecodeUIPublishPayload("view", deep), HasMessage("params nest deeper than 128 levels"));
}

TEST(UIPayloads, DecodedByKind) {
  // The list must be present but may be empty, as the next check shows.
  EXPECT_THAT(DecodeUIRequestPayload("input", "{}"), HasMessage("params.fields is required"));
  EXPECT_THAT(DecodeUIRequestPayload("input", R"({"fields":[]})"), IsOk());
  EXPECT_THAT(DecodeUIRequestPayload("picker", R"({"fields":[]})"),
              HasMessage(R"(protocol: unknown UI request kind "picker")"));
  EXPECT_THAT(DecodeUIPublishPayload("banner", "{}"), HasMessage(R"(protocol: unknown UI surface kind "banner")"));
  // Strict decoding: a member the record does not know refuses the whole payload.
  EXPECT_THAT(DecodeUIPublishPayload("notification", R"({"title":"t","extra":1})"),
              HasMessage("params do not match the registered type"));
  // Enum values are matched by case, so "Text" is not "text". The decoder refuses it here, before
  // the tree is checked as a view.
  EXPECT_THAT(DecodeUIPublishPayload("view", R"({"body":[{"kind":"Text","value":"x"}]})"),
              HasMessage(R"(params.body[0].kind has invalid enum value "Text")"));
  EXPECT_THAT(DecodeUIPublishPayload("view", R"({"body":[{"kind":"row","children":[{"kind":"pip","tone":"loud"}]}]})"),
              HasMessage(R"(params.body[0].children[0].tone has invalid enum value "loud")"));
  // A default may be any JSON but null; to have no default, leave the member out.
  EXPECT_THAT(DecodeUIPublishPayload("form", R"({"fields":[{"key":"k","kind":"input","default":null}]})"),
              HasMessage("params.fields[0].default must not be null"));
  auto form = DecodeUIRequestPayload("select", R"({"fields":[{"key":"k","kind":"select","default":{"a":[1]}}]})");
  ASSERT_THAT(form, IsOk());
  // The default is kept as its JSON text, not as a parsed value.
  EXPECT_EQ(form->Fields[0].Default.Text, R"({"a":[1]})");
  auto status = DecodeUIPublishPayload("status", R"({"label":"x","severity":""})");
  ASSERT_THAT(status, IsOk());
  // An empty severity is accepted and stays empty; decoding puts no default in its place.
  EXPECT_EQ(std::get<UIStatusPayload>(*status).Severity, "");
}

}  // namespace
}  // namespace qm::extension::protocol
