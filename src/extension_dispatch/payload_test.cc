/*
 * Checks the decoding, type checks, assignment and writing of extension payload records. Two
 * tables drive decodePayload, one pairing replacement texts with acceptance or an exact error, the
 * other also writing each accepted record back as JSON. Between them, direct tests cover
 * checkPayloadType, assignPayload, the number of points and the JSON of hand-built records. Error
 * texts are compared whole, so a change of wording in the decoder shows up here as a failure.
 */
#include "extension_dispatch/payload.h"

#include <gtest/gtest.h>

namespace qm::extension::dispatch {
namespace {

// Walks the decoder through its stages: empty text, JSON shape, trailing input, unknown fields,
// nesting depth, and then the rules of each point. The first failure found is the one reported, so
// each bad replacement holds one fault that its expected text names.
TEST(InterceptPayloads, ReplacementsAreDecodedStrictlyAndValidated) {
  struct Case {
    std::string point, replacement, error;  // error "" : accepted
  };
  // Some neighbouring rows mark a boundary. Whitespace after the object passes but a second object
  // does not; the key "TEXT" is taken as text while "extra" is refused; tool.before may leave
  // arguments out, yet blanks or an array there fail. The row of 200 nested brackets goes past the
  // limit of 128 levels and must come back as an ordinary error.
  const std::vector<Case> cases = {
      {"session.load", R"({"sessionPath":"/s","phase":"save"})", "phase \"save\" does not match point session.load"},
      {"session.load", R"({"sessionPath":"/s","phase":"load"})", ""},
      {"context.prepare", "{}", "messages must be an array"},
      {"context.prepare", R"({"messages":[]})", ""},
      {"input.receive", R"({"text":"a"} {"text":"b"})", "replacement contains trailing JSON"},
      {"input.receive", "{\"text\":\"a\"}  \n", ""},
      {"input.receive", R"({"text":""})", "text must be non-empty"},
      {"input.receive", "   ", "replacement is empty"},
      {"input.receive", R"({"text":"a","extra":1})",
       "replacement does not match the input.receive payload: json: unknown field \"extra\""},
      {"input.receive", R"({"TEXT":"a"})", ""},
      {"provider.response", R"({"calls":[{"id":"1","name":"a"},{"name":"b"}]})", "calls[1]: id and name must be non-empty"},
      {"tool.before", R"({"name":"read"})", ""},
      {"tool.before", R"({"name":"read","arguments":"[1]"})", "arguments must be a JSON object"},
      {"tool.before", R"({"name":"read","arguments":"   "})", "arguments must be a JSON object"},
      {"permission.decision", R"({"name":"bash","hostDecision":"ALLOW"})", "hostDecision must be \"allow\" or \"deny\""},
      {"session.save", R"({"phase":"later"})", "phase must be one of \"start\", \"end\", \"load\", \"save\", \"rotate\""},
      {"frontend.event", R"({"text":"x"})", "kind must be non-empty"},
      {"compaction.complete", R"({"summary":""})", "summary must be non-empty"},
      {"agent.before_start", R"({"model":"m"})", "sessionId must be non-empty"},
      {"system_prompt.build", R"({"prompt":""})", "workspaceRoot must be non-empty"},
      {"input.receive", R"({"text":1})",
       "replacement does not match the input.receive payload: json: cannot unmarshal number into field "
       "InputPayload.text of type string"},
      {"nowhere", "{}", "no payload DTO registered for nowhere"},
      {"input.receive", std::string(200, '[') + std::string(200, ']'),
       "replacement does not match the input.receive payload: json: replacement nests deeper than 128 levels"},
  };
  // Each message streams the point and the replacement, since a bare failure inside the loop would
  // not tell which row broke.
  for (const Case& c : cases) {
    auto got = decodePayload(c.point, c.replacement);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a result that holds a value.
      EXPECT_TRUE(got) << c.point << " " << c.replacement << ": " << got.error().Message();
    } else {
      // This must be an ASSERT, because the next line reads error(), which a successful result
      // does not have. A row wrongly accepted therefore ends the test, and the rows after it are
      // not run.
      ASSERT_FALSE(got) << c.point << " " << c.replacement;
      EXPECT_EQ(got.error().Message(), c.error) << c.point << " " << c.replacement;
    }
  }
}

// A point is tied to one record type, and both checks look at the type of the object behind the
// pointer. The messages spell types in the form "*dispatch.InputPayload", so that spelling is part
// of what is compared.
TEST(InterceptPayloads, TheCallerMustHandTheDispatcherThePointsOwnRecord) {
  InputPayload input;
  ToolBeforePayload before;
  EXPECT_TRUE(checkPayloadType("input.receive", &input));
  // A record of a sibling point is refused even though both describe a tool call; the message
  // gives the wanted type first and the received one second.
  EXPECT_EQ(checkPayloadType("tool.after", &before).error().Message(),
            "dispatch: tool.after payload must be *dispatch.ToolAfterPayload, got *dispatch.ToolBeforePayload");
  // A null pointer gives an error that shows the type as "<nil>"; it must not be dereferenced to
  // find its name.
  EXPECT_EQ(checkPayloadType("input.receive", nullptr).error().Message(),
            "dispatch: input.receive payload must be *dispatch.InputPayload, got <nil>");
  // SessionPayload is accepted for session.rotate with its phase still unset, so this check
  // concerns the type alone and leaves the values to decoding.
  SessionPayload s;
  EXPECT_TRUE(checkPayloadType("session.rotate", &s));
  // The target is an InputPayload and the source a ToolBeforePayload; assignment between different
  // records fails instead of copying the fields they share.
  EXPECT_EQ(assignPayload(&input, &before).error().Message(),
            "dispatch: cannot assign *dispatch.ToolBeforePayload over *dispatch.InputPayload");
  // Adding or removing a point changes this count, a reminder to extend the tables in this file as
  // well.
  EXPECT_EQ(Points().size(), 17u);
}

// Covers the writing side with records built by the host, then shows that assignment overwrites a
// record instead of merging into it.
TEST(InterceptPayloads, HostPayloadsLeaveEmptyFieldsOutAndAlwaysCarryTheRequest) {
  InputPayload empty;
  EXPECT_EQ(*empty.ToJSON(), "{}");
  ProviderRequestPayload req;
  // Emplacing makes both lists present but empty, which is why they are written as [] and not
  // dropped. maxTokens is written even at 0.
  req.Request.Messages.emplace();
  req.Request.Tools.emplace();
  EXPECT_EQ(*req.ToJSON(), R"({"request":{"messages":[],"tools":[],"maxTokens":0}})");
  ToolAfterPayload after;
  after.Name = "read";
  after.IsError = true;
  // The unset arguments, result and callId do not appear, while isError does because it is true.
  EXPECT_EQ(*after.ToJSON(), R"({"name":"read","isError":true})");
  // A replacement stands for the whole record: what it leaves out is empty.
  auto decoded = decodePayload("tool.before", R"({"name":"grep"})");
  // The next step dereferences the decoded record, so a failed decode has to stop the test here.
  ASSERT_TRUE(decoded);
  ToolBeforePayload before;
  // Set beforehand so the assignment has something to erase: "c1" must be gone afterwards, because
  // the replacement named no callId.
  before.CallID = "c1";
  ASSERT_TRUE(assignPayload(&before, decoded->get()));
  EXPECT_EQ(before.Name, "grep");
  EXPECT_EQ(before.CallID, "");
}

// A replacement read and written back, or the reader's error, for every
// record and each kind of nested member.
TEST(InterceptPayloads, EachRecordReadsBackWhatItWritesAndNamesEachFault) {
  struct Case {
    std::string point, replacement, want;  // want "" : written back as given
  };
  // Accepted rows list their keys in the order the writer uses, since the texts are compared byte
  // for byte. The null message is the exception that needs its own want: it reads as an empty
  // message and is written as {}. In the failing rows a wrong JSON kind names the field and its
  // type, while a fault inside a nested record may carry a path such as
  // ContextPayload.messages[0].
  const std::vector<Case> cases = {
      {"input.receive", R"({"text":"t"})", ""},
      {"agent.before_start", R"({"model":"m","toolCount":3,"sessionId":"s"})", ""},
      {"system_prompt.build", R"({"prompt":"p","workspaceRoot":"/w"})", ""},
      {"context.prepare",
       R"({"messages":[{"role":"user","content":"c"},{"role":"assistant","tool_calls":[{"id":"1","name":"n","arguments":"{}"}]}]})",
       ""},
      {"context.prepare", R"({"messages":[null]})",
       "{\"messages\":[{}]}"},
      {"provider.request", R"({"request":{"messages":[{"role":"user","content":"c"}],"tools":[],"maxTokens":5}})", ""},
      {"provider.response",
       R"({"text":"t","reasoning":"r","signature":"s","calls":[{"id":"1","name":"n","arguments":"{}","thought_signature":"x"}],)"
       R"("usage":{"promptTokens":1,"completionTokens":2,"totalTokens":3,"cacheHitTokens":0,"cacheMissTokens":1,)"
       R"("reasoningTokens":0,"finishReason":"stop"}})",
       ""},
      {"tool.before", R"({"name":"n","arguments":"{}","callId":"c"})", ""},
      {"tool.after", R"({"name":"n","arguments":"{}","result":"r","isError":true,"callId":"c"})", ""},
      {"permission.decision", R"({"name":"n","arguments":"{}","readOnly":true,"hostDecision":"deny"})", ""},
      {"compaction.prepare", R"({"messages":[{"role":"user","content":"c"}],"guidance":"g"})", ""},
      {"compaction.complete", R"({"summary":"s"})", ""},
      {"session.rotate", R"({"sessionPath":"/s","phase":"rotate"})", ""},
      {"frontend.event", R"({"kind":"k","text":"t","detail":"d"})", ""},
      {"agent.before_start", R"({"sessionId":"s","toolCount":"3"})",
       "error: replacement does not match the agent.before_start payload: json: cannot unmarshal string into field AgentStartPayload.toolCount of type int"},
      {"tool.after", R"({"name":"n","isError":"yes"})",
       "error: replacement does not match the tool.after payload: json: cannot unmarshal string into field ToolAfterPayload.isError of type bool"},
      {"context.prepare", R"({"messages":{}})",
       "error: replacement does not match the context.prepare payload: json: cannot unmarshal object into field ContextPayload.messages of type []protocol.ProviderMessage"},
      {"context.prepare", R"({"messages":[{"role":1}]})",
       "error: replacement does not match the context.prepare payload: ContextPayload.messages[0]: params do not match the registered type"},
      {"provider.request", R"({"request":[]})",
       "error: replacement does not match the provider.request payload: json: cannot unmarshal array into field ProviderRequestPayload.request of type protocol.ProviderRequest"},
      {"provider.request", R"({"request":{"maxTokens":"x"}})",
       "error: replacement does not match the provider.request payload: ProviderRequestPayload.request: params.messages is required"},
      {"provider.response", R"({"calls":{}})",
       "error: replacement does not match the provider.response payload: json: cannot unmarshal object into field ProviderResponsePayload.calls of type []protocol.ProviderToolCall"},
      {"provider.response", R"({"calls":[1]})",
       "error: replacement does not match the provider.response payload: json: cannot unmarshal number into field ProviderResponsePayload.calls of type protocol.ProviderToolCall"},
      {"provider.response", R"({"calls":[{"id":"1","name":"n","extra":1}]})",
       "error: replacement does not match the provider.response payload: json: unknown field \"extra\""},
      {"provider.response", R"({"calls":[{"id":1}]})",
       "error: replacement does not match the provider.response payload: json: cannot unmarshal number into field ProviderToolCall.id of type string"},
      {"provider.response", R"({"usage":"x"})",
       "error: replacement does not match the provider.response payload: json: cannot unmarshal string into field ProviderResponsePayload.usage of type protocol.ProviderUsage"},
      {"provider.response", R"({"usage":{"promptTokens":"x"}})",
       "error: replacement does not match the provider.response payload: ProviderResponsePayload.usage: params.completionTokens is required"},
      {"compaction.prepare", R"({"messages":[],"guidance":2})",
       "error: replacement does not match the compaction.prepare payload: json: cannot unmarshal number into field CompactionPreparePayload.guidance of type string"},
  };
  for (const Case& c : cases) {
    auto got = decodePayload(c.point, c.replacement);
    // Both outcomes become one string, so a single comparison serves every row. The "error: "
    // prefix keeps a failure from matching written JSON, and "<unwritable>" makes a failed write
    // visible as a mismatch.
    std::string text = got ? (*got)->ToJSON().value_or("<unwritable>") : "error: " + got.error().Message();
    EXPECT_EQ(text, c.want.empty() ? c.replacement : c.want) << c.point << " " << c.replacement;
  }
}

}  // namespace
}  // namespace qm::extension::dispatch
