/*
 * Runs form requests through AskRequestFunc with a fake question flow that records what it was
 * asked and returns canned answers. The table covers both directions, fields to questions and
 * answers to values, and a last call covers a flow that fails.
 */
#include "extension_uihub/ask.h"

#include <gtest/gtest.h>

namespace qm::extension::uihub {
namespace {

// The label comes last and defaults to empty, so a field can be made without one to exercise the
// fallback to the request's title and message.
protocol::UIFormField field(std::string key, std::string kind, std::vector<std::string> options = {},
                            std::string label = "") {
  return {.Key = std::move(key), .Label = std::move(label), .Kind = std::move(kind), .Options = std::move(options),
          .Default = {}, .Required = false};
}

// A form request becomes one question per field, and the answers the values
// the sidecar gets back, by the field's kind.
TEST(AskRequestFunc, FieldsBecomeQuestionsAndAnswersBecomeValuesByKind) {
  struct tc {
    std::string name;
    HubRequest req;
    std::vector<event::AskAnswer> answers;
    // Left empty, it means that the questions are not compared for that case.
    std::vector<event::AskQuestion> asked;
    std::map<std::string, std::string> values;  // key -> JSON text
    bool cancelled;
  };
  // No fields, so its own kind and message have to supply the single question.
  HubRequest bare;
  bare.Kind = "confirm";
  bare.Title = "Guard";
  bare.Message = "Let it watch?";
  HubRequest form;
  form.Kind = "input";
  form.Title = "Setup";
  form.Message = "Choose";
  // "many" has no label: its header is expected to be the title "Setup" and its prompt the message
  // "Choose". The labelled fields use their label for both.
  form.Fields = {field("pick", "select", {"a", "b"}, "Pick one"), field("many", "multiselect", {"x", "y", "z"}),
                 field("name", "input", {}, "Name")};
  const std::vector<tc> cases = {
      {"a request without fields asks one yes/no question",
       bare,
       {{.QuestionID = "value", .Selected = {"yes"}}},
       {{.ID = "value", .Header = "Let it watch?", .Prompt = "Let it watch?", .Options = {{"Yes", ""}, {"No", ""}}, .Multi = false}},
       {{"value", "true"}},
       false},
      {"a confirm answered No is false", bare, {{.QuestionID = "value", .Selected = {"No"}}}, {}, {{"value", "false"}}, false},
      {"select keeps the first, multiselect every value, input the first",
       form,
       {{.QuestionID = "pick", .Selected = {"b", "a"}},
        {.QuestionID = "many", .Selected = {"x", "z"}},
        {.QuestionID = "name", .Selected = {"Ada"}}},
       {{.ID = "pick", .Header = "Pick one", .Prompt = "Pick one", .Options = {{"a", ""}, {"b", ""}}, .Multi = false},
        {.ID = "many", .Header = "Setup", .Prompt = "Choose", .Options = {{"x", ""}, {"y", ""}, {"z", ""}}, .Multi = true},
        {.ID = "name", .Header = "Name", .Prompt = "Name", .Options = {}, .Multi = false}},
       {{"pick", "\"b\""}, {"many", "[\"x\",\"z\"]"}, {"name", "\"Ada\""}},
       false},
      {"nothing chosen at all is a cancel", form, {{.QuestionID = "pick", .Selected = {}}}, {}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<event::AskQuestion> asked;
    auto got = AskRequestFunc(Background(), c.req,
                              [&](const Context&, const std::vector<event::AskQuestion>& qs)
                                  -> Result<std::vector<event::AskAnswer>> {
                                // The questions are copied out because the reference is only good
                                // during the call.
                                asked = qs;
                                return c.answers;
                              });
    ASSERT_TRUE(got) << got.error().Message();
    if (!c.asked.empty()) {
      EXPECT_EQ(asked, c.asked);
    }
    std::map<std::string, std::string> values;
    // Values are compared as JSON text, so a string keeps its quotes: "b" is expected as "\"b\"",
    // and true without any.
    for (const auto& [k, v] : got->Values) values[k] = v.Text;
    EXPECT_EQ(values, c.values);
    EXPECT_EQ(got->Cancelled, c.cancelled);
  }
  auto failed = AskRequestFunc(Background(), bare, [](const Context&, const std::vector<event::AskQuestion>&)
                                                       -> Result<std::vector<event::AskAnswer>> {
    return Fail(Error::New("question flow closed"));
  });
  ASSERT_FALSE(failed);
  // The flow's error comes back with its message unchanged, with no prefix added.
  EXPECT_EQ(failed.error().Message(), "question flow closed");
}

}  // namespace
}  // namespace qm::extension::uihub
