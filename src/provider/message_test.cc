/*
 * Checks the message's JSON form in both directions, then the image URL, cost, currency, usage,
 * channel and message list helpers. Most JSON tests go through J, which turns a message into text
 * that is compared byte for byte, so key order and omission rules are part of what is held fixed.
 * The one-pass reader is tested against MessageFromJSON: what it takes must read the same, and
 * what it declines is then read by the slower path. The list tests compare data pointers as well
 * as contents, which tells a shared list from an equal copy.
 */
#include "provider/message.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "provider/message_codec.h"
#include "provider/test_print.h"

namespace qm::provider {
namespace {

// Needs a message that can be written: value() has nothing to give for a failed result, so the
// test of a failing write calls ToJSON itself.
std::string J(const Message& m) { return ToJSON(m).value(); }

// The other members keep their defaults, so messages built here can be compared whole with ==.
Message Msg(std::string role, std::string content = "") {
  Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

// A message with only a role writes only that key. The larger one mixes set, empty and default
// members to show which are left out and in what order the rest come.
TEST(MessageJSONTest, OmitRulesAndKeyOrder) {
  EXPECT_EQ(J(Msg("assistant")), R"({"role":"assistant"})");

  Message m;
  m.Role = "assistant";
  m.Content = "a<b";
  m.ReasoningContent = "think";
  // A default call still writes its empty id, name and arguments; its unset counts and read-only
  // flag are left out.
  m.ToolCalls.push_back(ToolCall{});
  ToolCall full;
  full.ID = "c1";
  full.Name = "bash";
  full.Arguments = R"({"x":1})";
  full.Added = 2;
  // A flag set to false is not the same as an unset one: this call writes
  // "resolved_read_only":false, while the default call above has no such key.
  full.ResolvedReadOnly = false;
  m.ToolCalls.push_back(full);
  // The space after the comma is dropped on writing, but the number stays 1.0 and does not become
  // 1.
  m.ResponsesItems = {R"({"type":"reasoning", "id":1.0})"};
  MemoryCitation cite;
  cite.Source = "mem";
  cite.LineStart = 3;
  m.MemoryCitations.push_back(cite);
  m.WorkDurationMs = 5;
  m.CreatedAt = 7;
  m.LocalOnly = true;
  // The empty tool and subject are left out of the first receipt. The nullopt element is written
  // as null, so the list keeps its length of two.
  m.DecisionReceipts = {DecisionReceipt{"r1", "tool", "", "", "allow"}, std::nullopt};
  InterruptedTurnRecovery rec;
  InterruptedToolSummary done;
  done.Name = "edit";
  rec.CompletedTools.push_back(done);
  m.InterruptedTurn = rec;
  ToolExecution x;
  // Zero is written because the exit code is set; supportsAndAnd is written even when false,
  // unlike the message's own flags.
  x.ExitCode = 0;
  m.ToolExecution = x;
  EXPECT_EQ(J(m),
            R"({"role":"assistant","content":"a\u003cb","reasoning_content":"think",)"
            R"("tool_calls":[{"id":"","name":"","arguments":""},)"
            R"({"id":"c1","name":"bash","arguments":"{\"x\":1}","added":2,"resolved_read_only":false}],)"
            R"("responses_items":[{"type":"reasoning","id":1.0}],)"
            R"("memoryCitations":[{"source":"mem","lineStart":3}],"workDurationMs":5,"createdAt":7,"local_only":true,)"
            R"("decision_receipts":[{"id":"r1","kind":"tool","outcome":"allow"},null],)"
            R"("interrupted_turn":{"completed_tools":[{"name":"edit"}]},)"
            R"("tool_execution":{"supportsAndAnd":false,"exitCode":0}})");
}

// Equality after a write and a read shows that no member set here is lost. The second half reads
// text the writer would not produce.
TEST(MessageJSONTest, ReadsBackAnyOrderAndKeepsRawItems) {
  Message m;
  m.Role = "tool";
  m.Content = "out";
  m.Images = {"data:image/png;base64,AAA"};
  m.ToolCallID = "c1";
  m.Name = "bash";
  // Keys out of alphabetical order and a trailing zero would both change if the item were parsed
  // and written anew, so they show that the raw text is kept.
  m.ResponsesItems = {R"({"b":2,"a":1.50})"};
  m.DecisionReceipt = DecisionReceipt{"d", "plan", "", "subject", "answered"};
  ToolExecution x;
  x.Kind = "shell";
  x.SupportsAndAnd = true;
  x.ExitCode = 3;
  x.DiagnosticLines = {4, 9};
  m.ToolExecution = x;
  m.Edited = true;
  m.Original = "before";
  auto back = MessageFromJSON(J(m));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, m);

  // The unknown member is skipped with its array, "Content" matches content despite its case, and
  // the null for edited is accepted without an error.
  auto reordered = MessageFromJSON(R"({"unknown":[1,2],"Content":"hi","role":"user","createdAt":12,"edited":null})");
  ASSERT_TRUE(reordered) << reordered.error();
  EXPECT_EQ(reordered->Role, "user");
  EXPECT_EQ(reordered->Content, "hi");
  EXPECT_EQ(reordered->CreatedAt, 12);

  // A value of the wrong kind and an object without its closing brace both give an error, not a
  // message filled in part.
  EXPECT_FALSE(MessageFromJSON(R"({"role":1})"));
  EXPECT_FALSE(MessageFromJSON(R"({"role":"user")"));
}

// A transcript line read back and written again, or the reader's error: each
// nesting level names its faults the way the transcript reader always has.
TEST(MessageJSONTest, ReadsEachRecordAndNamesEachFault) {
  // Each pair is the input and the expected output; an empty output means the input must come back
  // unchanged. A wrong value inside a record names that record's field, such as ToolCall.id, while
  // a wrong array element names the array's field with the element type. A null element becomes a
  // default record in tool_calls, memoryCitations and completed_tools, but stays null in
  // decision_receipts.
  const std::pair<const char*, const char*> cases[] = {
      // Every field, written back byte for byte.
      {R"({"role":"assistant","content":"c","raw_content":"r","provider_content":"p","images":["i"],)"
       R"("reasoning_content":"rc","reasoning_id":"ri","reasoning_status":"rs","reasoning_signature":"sg",)"
       R"("tool_calls":[{"id":"1","name":"n","arguments":"{}","thought_signature":"t","diff":"d","added":1,)"
       R"("removed":2,"resolved_name":"rn","capability_id":"ci","resolved_read_only":true}],)"
       R"("responses_items":[{"z":1,"a":[2.50]}],"tool_call_id":"tc","name":"nm",)"
       R"("memoryCitations":[{"id":"m","source":"s","lineStart":1,"lineEnd":2,"note":"no","kind":"k"}],)"
       R"("workDurationMs":3,"createdAt":4,"edited":true,"original":"o","local_only":true,)"
       R"("decision_receipt":{"id":"d","kind":"tool","tool":"bash","subject":"s","outcome":"allow"},)"
       R"("decision_receipts":[null,{"id":"e","kind":"ask","outcome":"answered"}],)"
       R"("interrupted_turn":{"pending":true,"completed_tools":[{"id":"x","name":"edit","files":["a"],"added":1,)"
       R"("removed":1}],"interrupted_tools":["bash"],"dropped_partial_text":true,"dropped_partial_reasoning":true},)"
       R"("tool_execution":{"kind":"shell","shell":"bash","shellVersion":"5","platform":"linux","supportsAndAnd":true,)"
       R"("state":"done","failurePhase":"f","exitCode":-1,"outputTail":"t","mutationRisk":"m","verification":"v",)"
       R"("durationMs":9,"diagnosticLines":[3,0]}})",
       ""},
      // Folded keys, nulls and null elements.
      {R"({"ROLE":"user","Tool_Calls":[null],"memoryCitations":[null],"decision_receipts":[null],)"
       R"("interrupted_turn":{"completed_tools":[null]},"tool_execution":{"diagnosticLines":[null],"exitCode":null},)"
       R"("content":null,"responses_items":null})",
       R"({"role":"user","tool_calls":[{"id":"","name":"","arguments":""}],"memoryCitations":[{"source":""}],)"
       R"("decision_receipts":[null],"interrupted_turn":{"completed_tools":[{"name":""}]},)"
       R"("tool_execution":{"supportsAndAnd":false,"diagnosticLines":[0]}})"},
      {R"({"role":1})",
       "error: json: cannot unmarshal number into Go struct field Message.role of type string"},
      {R"({"images":[1]})",
       "error: json: cannot unmarshal number into Go struct field Message.images of type string"},
      {R"({"tool_calls":{}})",
       "error: json: cannot unmarshal object into Go struct field Message.tool_calls of type []provider.ToolCall"},
      {R"({"tool_calls":["x"]})",
       "error: json: cannot unmarshal string into Go struct field Message.tool_calls of type provider.ToolCall"},
      {R"({"tool_calls":[{"id":1}]})",
       "error: json: cannot unmarshal number into Go struct field ToolCall.id of type string"},
      {R"({"tool_calls":[{"added":"1"}]})",
       "error: json: cannot unmarshal string into Go struct field ToolCall.added of type int64"},
      {R"({"tool_calls":[{"resolved_read_only":"yes"}]})",
       "error: json: cannot unmarshal string into Go struct field ToolCall.resolved_read_only of type bool"},
      {R"({"responses_items":"x"})",
       "error: json: cannot unmarshal string into Go struct field Message.responses_items of type []json.RawMessage"},
      {R"({"memoryCitations":[{"lineStart":1.5}]})",
       "error: json: cannot unmarshal number into Go struct field MemoryCitation.lineStart of type int64"},
      {R"({"memoryCitations":[2]})",
       "error: json: cannot unmarshal number into Go struct field Message.memoryCitations of type provider.MemoryCitation"},
      {R"({"decision_receipt":[]})",
       "error: json: cannot unmarshal array into Go struct field Message.decision_receipt of type provider.DecisionReceipt"},
      {R"({"decision_receipt":{"outcome":false}})",
       "error: json: cannot unmarshal bool into Go struct field DecisionReceipt.outcome of type string"},
      {R"({"decision_receipts":{}})",
       "error: json: cannot unmarshal object into Go struct field Message.decision_receipts of type []*provider.DecisionReceipt"},
      {R"({"decision_receipts":[1]})",
       "error: json: cannot unmarshal number into Go struct field Message.decision_receipts of type provider.DecisionReceipt"},
      {R"({"decision_receipts":[{"kind":2}]})",
       "error: json: cannot unmarshal number into Go struct field DecisionReceipt.kind of type string"},
      {R"({"interrupted_turn":"x"})",
       "error: json: cannot unmarshal string into Go struct field Message.interrupted_turn of type provider.InterruptedTurnRecovery"},
      {R"({"interrupted_turn":{"pending":1}})",
       "error: json: cannot unmarshal number into Go struct field InterruptedTurnRecovery.pending of type bool"},
      {R"({"interrupted_turn":{"completed_tools":{}}})",
       "error: json: cannot unmarshal object into Go struct field InterruptedTurnRecovery.completed_tools of type []provider.InterruptedToolSummary"},
      {R"({"interrupted_turn":{"completed_tools":[1]}})",
       "error: json: cannot unmarshal number into Go struct field InterruptedTurnRecovery.completed_tools of type provider.InterruptedToolSummary"},
      {R"({"interrupted_turn":{"completed_tools":[{"files":[1]}]}})",
       "error: json: cannot unmarshal number into Go struct field InterruptedToolSummary.files of type string"},
      {R"({"interrupted_turn":{"interrupted_tools":"bash"}})",
       "error: json: cannot unmarshal string into Go struct field InterruptedTurnRecovery.interrupted_tools of type []string"},
      {R"({"tool_execution":{"exitCode":"1"}})",
       "error: json: cannot unmarshal string into Go struct field ToolExecution.exitCode of type int64"},
      {R"({"tool_execution":{"diagnosticLines":"1"}})",
       "error: json: cannot unmarshal string into Go struct field ToolExecution.diagnosticLines of type []int"},
      {R"({"tool_execution":{"diagnosticLines":[1.5]}})",
       "error: json: cannot unmarshal number into Go struct field ToolExecution.diagnosticLines of type int"},
      {R"({"tool_execution":{"supportsAndAnd":"no"}})",
       "error: json: cannot unmarshal string into Go struct field ToolExecution.supportsAndAnd of type bool"},
      {R"({"workDurationMs":"5"})",
       "error: json: cannot unmarshal string into Go struct field Message.workDurationMs of type int64"},
      {R"([1])",
       "error: json: cannot unmarshal array into Go value of type map[string]json.RawMessage"},
  };
  for (const auto& [in, want] : cases) {
    auto m = MessageFromJSON(in);
    // Folds success and failure into one string, so a single table can hold both kinds of case.
    std::string got = m ? J(*m) : "error: " + m.error().Message();
    std::string expect = std::string(want).empty() ? std::string(in) : std::string(want);
    EXPECT_EQ(got, expect) << in;
  }
}

// The one-pass reader takes the writer's usual lines whole (counting their
// array elements) and declines whatever the field readers would read
// differently, so MessageFromJSON answers the same either way.
TEST(MessageJSONTest, TheOnePassReaderTakesOnlyWhatItReadsTheSame) {
  Message common;
  common.Role = "tool";
  // Mixes characters that need escaping with a three-byte UTF-8 one. The space after \x01 matters:
  // a C++ hex escape takes all the hex digits that follow, so it would otherwise swallow the c of
  // "control".
  common.Content = "line \"one\"\n\ttab \xe2\x82\xac \x01 control";
  common.RawContent = "raw";
  common.Images = {"data:image/png;base64,AAA", "data:image/png;base64,BBB"};
  common.ToolCallID = "c1";
  common.Name = "bash";
  // Too large for 32 bits, so a reader that narrowed the number would fail the comparison.
  common.CreatedAt = 1700000000123;
  common.WorkDurationMs = 7;
  common.Edited = true;
  common.LocalOnly = true;
  common.Original = "before";
  ToolCall call;
  call.ID = "c1";
  call.Name = "edit_file";
  call.Arguments = R"({"path":"a.cc"})";
  call.Added = 3;
  // A negative count is among the usual values too, so the one-pass reader has to take the minus
  // sign.
  call.Removed = -1;
  call.ResolvedReadOnly = false;
  // The second call is all defaults, which puts empty strings in front of the one-pass reader as
  // well.
  common.ToolCalls = {call, ToolCall{}};
  ToolExecution x;
  x.Kind = "shell";
  x.ExitCode = 0;
  x.DiagnosticLines = {4, 9};
  common.ToolExecution = x;
  {
    const std::string text = J(common);
    json::Cursor c(text);
    Message read;
    int64_t items = 0;
    // Success alone would not show that the whole text was used, because the reader stops just
    // past the object; AtEnd adds that check.
    ASSERT_TRUE(ReadCommonMessage(c, read, items) && c.AtEnd()) << text;
    EXPECT_EQ(read, common);
    EXPECT_EQ(items, 6) << "two images, two calls, two diagnostic lines";
  }

  // Covers repeated keys, folded keys, nulls, unknown members, and numbers that are not plain
  // int64 values: 1.0, -0 and 9223372036854775808, which is one more than the largest int64. In
  // the repeated key case the last value wins. A null role, or a null in place of the message, is
  // written back as an empty role, since role is written even when empty.
  const struct {
    const char* in;
    const char* want;  // what MessageFromJSON reads, written back, or its error
  } declined[] = {
      {R"({"role":"user","content":"a","content":"b"})", R"({"role":"user","content":"b"})"},
      {R"({"role":"user","Content":"folded"})", R"({"role":"user","content":"folded"})"},
      {R"({"role":null,"content":"x"})", R"({"role":"","content":"x"})"},
      {R"({"role":"user","images":["a",null]})", R"({"role":"user","images":["a",""]})"},
      {R"({"role":"user","extra":{"a":[1]}})", R"({"role":"user"})"},
      {R"({"role":"tool","tool_execution":{"exitCode":null}})",
       R"({"role":"tool","tool_execution":{"supportsAndAnd":false}})"},
      {R"({"role":"user","createdAt":1.0})",
       "error: json: cannot unmarshal number into Go struct field Message.createdAt of type int64"},
      {R"({"role":"user","createdAt":-0})",
       "error: json: cannot unmarshal number into Go struct field Message.createdAt of type int64"},
      {R"({"role":"user","createdAt":9223372036854775808})",
       "error: json: cannot unmarshal number into Go struct field Message.createdAt of type int64"},
      {R"({"role":"user"} {"role":"user"})", "error: invalid character '{' after top-level value"},
      {"{\"role\":\"a\x01\"}", "error: invalid character '\\x01' in string literal"},
      {"null", "{\"role\":\"\"}"},
  };
  for (const auto& d : declined) {
    json::Cursor c(d.in);
    // Fresh for each case, because a declined read may leave the message filled in part.
    Message read;
    int64_t items = 0;
    // The two conditions are joined because in the case of two objects in a row the first is a
    // fine message by itself; only the text left after it makes the line unfit.
    EXPECT_FALSE(ReadCommonMessage(c, read, items) && c.AtEnd()) << d.in;
    // Starts again from the whole text, as a caller must after a declined read, since the cursor
    // may have stopped anywhere.
    auto m = MessageFromJSON(d.in);
    EXPECT_EQ(m ? J(*m) : "error: " + m.error().Message(), d.want) << d.in;
  }

  // The digest's form: the line without its creation time.
  json::Writer w;
  // The message has a creation time here, so leaving the key out is a real difference from ToJSON
  // on the same message.
  WriteJSONWithoutCreatedAt(w, common);
  Message undated = common;
  undated.CreatedAt = 0;
  // Finish is called on the moved writer, so w is not used again after this line.
  EXPECT_EQ(std::move(w).Finish().value(), J(undated));
}

// Raw items are checked when the message is written, not when they are assigned, so the fault
// shows up as a failed ToJSON.
TEST(MessageJSONTest, ARawItemThatIsNotJSONFailsTheWrite) {
  Message m = Msg("assistant");
  m.ResponsesItems = {"{not json"};
  EXPECT_FALSE(ToJSON(m));
}

TEST(ParseImageDataURLTest, Cases) {
  auto ok = ParseImageDataURL("data:image/png;base64,iVBOR");
  EXPECT_TRUE(ok.Ok);
  EXPECT_EQ(ok.MediaType, "image/png");
  EXPECT_EQ(ok.Data, "iVBOR");
  // An empty payload is accepted as long as the prefix is complete.
  EXPECT_TRUE(ParseImageDataURL("data:image/png;base64,").Ok);
  // In turn: no media type, no base64 marker, a scheme in upper case, no scheme, and no comma
  // after the marker. The scheme is matched with its case, unlike the message's keys.
  for (const char* bad : {"data:;base64,AAA", "data:image/png,AAA", "DATA:image/png;base64,AAA", "image/png;base64,AAA",
                          "data:image/png;base64"}) {
    auto r = ParseImageDataURL(bad);
    EXPECT_FALSE(r.Ok) << bad;
    // A refused URL leaves no partial media type or data behind.
    EXPECT_EQ(r.MediaType, "");
    EXPECT_EQ(r.Data, "");
  }
}

// Prices are per million tokens, hence the division by 1e6 in the expected values.
TEST(CostTest, Cases) {
  Pricing p{.CacheHit = 0.5, .Input = 2, .Output = 8, .Currency = "USD"};
  Usage u;
  // With no cache counts, the whole prompt is billed as uncached input: 1000 * 2 / 1e6 = 0.002.
  u.PromptTokens = 1000;
  EXPECT_DOUBLE_EQ(Cost(&p, &u), 0.002);

  // The uncached part is derived from the prompt when no miss count is given: 1000 - 400 = 600
  // tokens at 2, and the 400 hits at 0.5.
  u.CacheHitTokens = 400;
  EXPECT_DOUBLE_EQ(Cost(&p, &u), (600 * 2 + 400 * 0.5) / 1e6);

  // The 200 written tokens are part of the 700 misses, so they are taken out and replaced by the
  // 250 billed for them: 750 * 2 + 10 * 8 = 1580, or 0.00158.
  Usage w;
  w.CacheMissTokens = 700;
  w.CacheWriteTokens = 200;
  w.CacheWriteBilledTokens = 250;
  w.CompletionTokens = 10;
  EXPECT_DOUBLE_EQ(Cost(&p, &w), ((700 - 200 + 250) * 2 + 10 * 8.0) / 1e6);

  // Writes beyond the uncached input are billed as the uncached input.
  Usage big;
  // 500 written tokens cannot be part of 100 misses, so the input stays at 100 tokens and costs
  // 0.0002.
  big.CacheMissTokens = 100;
  big.CacheWriteTokens = 500;
  EXPECT_DOUBLE_EQ(Cost(&p, &big), 100 * 2 / 1e6);
  // A negative write count is taken as zero and does not add to the input.
  big.CacheWriteTokens = -5;
  EXPECT_DOUBLE_EQ(Cost(&p, &big), 100 * 2 / 1e6);

  // Missing pricing or usage costs nothing, so callers need no null check of their own.
  EXPECT_EQ(Cost(nullptr, &u), 0);
  EXPECT_EQ(Cost(&p, nullptr), 0);
}

// Names match without regard to case or outer spaces. Unknown ASCII words and blank text fall back
// to "¥", while text holding another symbol, such as "5₩", is kept once trimmed. "CHF " ends in a
// space so that the amount can follow it directly.
TEST(CurrencySymbolTest, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {" USD ", "$"}, {"uSd", "$"},      {"us dollars", "$"}, {"US$", "$"},      {"rmb", "¥"}, {"jpy", "¥"},
      {"Euro", "€"},  {"sterling", "£"}, {"chf", "CHF "},     {"bitcoins", "¥"}, {"", "¥"},    {"  ", "¥"},
      {"₩", "₩"},     {" 5₩ ", "5₩"},    {"\uFFE5", "¥"},     {"$", "$"},        {"ab1", "¥"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(currencySymbol(in), want) << in;
  // Pricing without a currency and no pricing at all give the same fallback symbol.
  Pricing p;
  EXPECT_EQ(Symbol(&p), "¥");
  EXPECT_EQ(Symbol(nullptr), "¥");
  p.Currency = "usd";
  EXPECT_EQ(Symbol(&p), "$");
}

TEST(UsageHelpersTest, ContextFillAndTemperature) {
  Usage u;
  u.PromptTokens = 10;
  EXPECT_EQ(ContextFillTokens(&u), 10);
  // Once set, the context's own prompt count takes the place of PromptTokens, so the answer is 4
  // and not 10.
  u.ContextPromptTokens = 4;
  EXPECT_EQ(LatestPromptTokens(&u), 4);
  EXPECT_EQ(ContextFillTokens(nullptr), 0);
  // Zero stands for an unset temperature, so it yields no value instead of an explicit 0.
  EXPECT_FALSE(OptionalTemperature(0).has_value());
  EXPECT_EQ(OptionalTemperature(0.7), 0.7);
}

TEST(SendChunkTest, StopsWhenTheConsumerIsGone) {
  // Room for one chunk: the first send fills it, and as nothing receives, the second has to wait.
  auto ch = MakeChannel<Chunk>(1);
  auto [ctx, cancel] = WithCancel(Background());
  EXPECT_TRUE(SendChunk(ctx, *ch, Chunk{}));
  // Cancels from another thread because the second send below blocks this one. The delay makes it
  // likely that the send is already waiting; the channel is full either way.
  std::thread t([&, c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  EXPECT_FALSE(SendChunk(ctx, *ch, Chunk{}));  // full until cancelled
  // A std::thread must be joined before it is destroyed, or the program terminates.
  t.join();
}

TEST(MessageListTest, ASharedListIsReadInPlaceAndCopiedBeforeAChange) {
  // The elements are const and have a second owner in this test, so a list that wrote in place
  // would be seen through session.
  const auto session = std::make_shared<const std::vector<Message>>(
      std::vector<Message>{Msg("system", "s"), Msg("user", "a"), Msg("assistant", "b")});
  MessageList list(session);
  ASSERT_TRUE(list.Shared());
  EXPECT_EQ(list.get().data(), session->data());  // read in place, nothing copied
  // Copying a shared list shares the same vector again; it does not copy the messages.
  MessageList other = list;
  EXPECT_TRUE(other.Shared());
  EXPECT_EQ(other.get().data(), session->data());

  // Each change copies first; the session and the other holder see none of it.
  const std::vector<Message> before = *session;
  struct Change {
    const char* name;
    std::function<void(MessageList&)> apply;
    std::vector<Message> want;
  };
  // Each change runs on a new list over the same session. The insert and erase positions come from
  // get() while the list is still shared, so they point into the session's vector and have to be
  // carried over to the copy: begin() + 1 must still land between "s" and "a".
  const std::vector<Change> changes = {
      {"push_back",
       [](MessageList& l) { l.push_back(Msg("user", "c")); },
       {Msg("system", "s"), Msg("user", "a"), Msg("assistant", "b"), Msg("user", "c")}},
      {"element",
       [](MessageList& l) { l[1].Content = "changed"; },
       {Msg("system", "s"), Msg("user", "changed"), Msg("assistant", "b")}},
      {"insert at a position taken before the copy",
       [](MessageList& l) { l.insert(l.get().begin() + 1, Msg("user", "x")); },
       {Msg("system", "s"), Msg("user", "x"), Msg("user", "a"), Msg("assistant", "b")}},
      {"erase at a position taken before the copy",
       [](MessageList& l) { l.erase(l.get().begin() + 2); },
       {Msg("system", "s"), Msg("user", "a")}},
      {"through iteration",
       [](MessageList& l) {
         // Iterating by mutable reference counts as a change, so the list must have its own copy
         // before the first element is handed out.
         for (Message& m : l) m.Content += "!";
       },
       {Msg("system", "s!"), Msg("user", "a!"), Msg("assistant", "b!")}},
      {"assignment", [](MessageList& l) { l = {Msg("user", "only")}; }, {Msg("user", "only")}},
      {"clear", [](MessageList& l) { l.clear(); }, {}},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    MessageList l(session);
    c.apply(l);
    // The list stops being shared after each change, including assignment and clear, which need
    // none of the old elements.
    EXPECT_FALSE(l.Shared());
    EXPECT_EQ(l.get(), c.want);
    EXPECT_EQ(*session, before);
    EXPECT_EQ(other.get(), before);
    // Equal contents would not be enough here: the same address shows that the other holder still
    // reads the session's vector and was not made to copy.
    EXPECT_EQ(other.get().data(), session->data());
  }
}

// A list built from a plain vector owns it from the start, and copies of it are independent, so
// the push below leaves own with one message.
TEST(MessageListTest, AnOwnListBehavesAsTheVector) {
  MessageList own = std::vector<Message>{Msg("user", "a")};
  EXPECT_FALSE(own.Shared());
  MessageList copy = own;
  copy.push_back(Msg("assistant", "b"));
  EXPECT_EQ(own.size(), 1u);
  EXPECT_EQ(copy.size(), 2u);
  EXPECT_EQ(copy.back().Content, "b");
  EXPECT_FALSE(own == copy);
  // Equality goes by the messages, so a shared list equals an owning one with the same contents.
  EXPECT_TRUE(MessageList(std::make_shared<const std::vector<Message>>(copy.get())) == copy);
  // A list can be handed to code that takes a const vector reference.
  const std::vector<Message>& read = copy;
  EXPECT_EQ(read.size(), 2u);
}

}  // namespace
}  // namespace qm::provider
