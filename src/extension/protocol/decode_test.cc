/*
 * Checks the decoder, the records' own checks, the pointer walk and provider ref parsing by
 * comparing results and exact error texts. One test replays frames printed by an external node
 * script, so both directions of the record tables are held against a second implementation. The
 * others use short hand-written JSON or records built in C++, the latter going straight to
 * Validate without the field rules. Because messages are compared word for word, rewording a
 * finding or reordering two checks breaks tests here.
 */
#include "extension/protocol/decode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/provider_server.h"
#include "testing/result_matchers.h"

namespace qm::extension::protocol {
namespace {

using ::qm::testing::HasMessage;
using ::qm::testing::IsOk;

// The visitor is generic, so each alternative of the variant picks its own Encode<T> and with it
// its own record table.
Result<std::string> EncodePayload(const UISurfacePayload& p) {
  return std::visit([](const auto& rec) { return Encode(rec); }, p);
}

// The peer written apart from this code, from the message tables alone:
// every valid frame decodes and writes back to the same bytes; every broken
// copy gives exactly the finding the tables call for.
TEST(IndependentPeer, FramesDecodeAndWriteBackByteForByte) {
  if (!testing::HaveProgram("node")) GTEST_SKIP() << "node is not installed (Debian package nodejs)";
  const std::string out = testing::CaptureCommand(std::string("node '") + QM_EXTENSION_FRAMES_SCRIPT + "'");
  std::istringstream lines(out);
  std::string line;
  std::set<std::string> methods_seen;
  int valid = 0;
  int broken = 0;
  while (std::getline(lines, line)) {
    const auto c = nlohmann::json::parse(line);
    // Every line of the script must carry these five keys, since operator[] on a const json object
    // does not tolerate a missing one. An empty error marks a frame that must decode.
    const std::string method = c["method"], direction = c["direction"], part = c["part"], frame = c["frame"],
                      want = c["error"];
    SCOPED_TRACE(method + " " + part + ": " + frame.substr(0, 300));
    std::string written;
    if (part == "payload") {
      // Payload frames have no registered method; the text after "payload:" selects the payload
      // type instead.
      auto p = DecodeUIPublishPayload(method.substr(std::string("payload:").size()), frame);
      if (!want.empty()) {
        EXPECT_THAT(p, HasMessage(want));
        ++broken;
        continue;
      }
      // A failed ASSERT ends the whole test, so later frames go unchecked, while a mismatch in a
      // broken frame lets the loop go on.
      ASSERT_THAT(p, IsOk());
      auto enc = EncodePayload(*p);
      ASSERT_THAT(enc, IsOk());
      written = *enc;
    } else {
      auto rec = decodeForDirection(method, frame, direction,
                                    part == "params" ? MessagePart::kParams : MessagePart::kResult);
      if (!want.empty()) {
        EXPECT_THAT(rec, HasMessage(want));
        ++broken;
        continue;
      }
      ASSERT_THAT(rec, IsOk());
      // Results are left out, so a method counts as covered only once one of its params frames has
      // decoded.
      if (part == "params") methods_seen.insert(method);
      auto enc = EncodeRecord(rec->Value(), rec->Type());
      ASSERT_THAT(enc, IsOk());
      written = *enc;
    }
    ++valid;
    // Some valid frames are not in the form the encoder writes; these must still encode without
    // error, but their bytes are not compared.
    if (c["roundTrip"]) {
      EXPECT_EQ(written, frame);
    }
  }
  // Without these totals, a script that printed nothing would pass, as the loop would never run.
  // The method count is exact and must change when the frames cover another method.
  EXPECT_EQ(methods_seen.size(), 16u);
  EXPECT_GT(valid, 30);
  EXPECT_GT(broken, 30);
}

TEST(Decode, WrongCallsArePlainErrors) {
  EXPECT_THAT(decodeForDirection("extension/nope", "{}", kHostToExtensionRequest, MessagePart::kParams),
              HasMessage(R"(protocol: unregistered method "extension/nope")"));
  // The method is registered here but under another direction, which gives a different finding
  // from an unknown name.
  EXPECT_THAT(decodeForDirection("host/ui/publish", "{}", kHostToExtensionRequest, MessagePart::kParams),
              HasMessage(R"(protocol: "host/ui/publish" is not a host_to_extension_request)"));
  EXPECT_THAT(decodeForDirection("extension/provider/stream/end", "{}", kExtensionToHostNotification,
                                 MessagePart::kResult),
              HasMessage(R"(protocol: "extension/provider/stream/end" is a notification and has no result)"));
}

TEST(Decode, FindingsInFieldOrderAndPrecedence) {
  struct Case {
    const char* name;
    std::string_view raw;
    std::string want;  // "" succeeds
  } cases[] = {
      {"the missing key wins over an unknown one", R"({"contentRef":"c","extra":1})", "params.offset is required"},
      {"an unknown key at the top", R"({"contentRef":"c","offset":0,"x":1})", "params do not match the registered type"},
      {"a blank contentRef", R"({"contentRef":" \t","offset":0})", "params.contentRef must be non-empty"},
      {"a repeated key keeps the last value", R"({"contentRef":"","contentRef":"c","offset":3})", ""},
      {"an unsigned offset", R"({"contentRef":"c","offset":18446744073709551615})",
       "params do not match the registered type"},
      {"an exponent in an integer", R"({"contentRef":"c","offset":1e3})", "params do not match the registered type"},
      {"escaped keys match by their text", R"({"content\u0052ef":"c","offset":0})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Decode<ContentReadParams>(c.raw);
    if (c.want.empty()) {
      EXPECT_THAT(r, IsOk());
    } else {
      EXPECT_THAT(r, HasMessage(c.want));
    }
  }
  // A record without fields has no required key to miss, so null is accepted for it.
  EXPECT_THAT(Decode<InitializedParams>("null"), IsOk());
  // The table above shows only that this decodes; here the kept value is read. The empty first
  // contentRef would break the nonempty rule, so the rule must see only the last one.
  auto last = Decode<ContentReadParams>(R"({"contentRef":"","contentRef":"c","offset":3})");
  ASSERT_THAT(last, IsOk());
  EXPECT_EQ(last->ContentRef, "c");
}

TEST(Decode, ExternalizableFieldsTakeNullAndKeepRawTextExactly) {
  auto p = Decode<InterceptParams>(R"({"event":"tool.before","seq":1,"payload":  {"b" : [1, 2.50, "\u003c"]} ,"timeoutMillis":0})");
  ASSERT_THAT(p, IsOk());
  EXPECT_EQ(p->Payload.Text, R"({"b" : [1, 2.50, "\u003c"]})");
  // The payload key is required, so a null must be written back as null, not left out.
  auto n = Decode<InterceptParams>(R"({"event":"tool.before","seq":1,"payload":null,"timeoutMillis":0})");
  ASSERT_THAT(n, IsOk());
  EXPECT_EQ(*Encode(*n), R"({"event":"tool.before","seq":1,"payload":null,"timeoutMillis":0})");
  auto content = Decode<ProviderMessage>(R"({"role":"user","content":null})");
  ASSERT_THAT(content, IsOk());
  EXPECT_EQ(content->Content, "");
  // Being optional does not make a field nullable: reason may be missing, but it is not
  // externalizable, so null is refused.
  EXPECT_THAT(Decode<InterceptResult>(R"({"decision":"block","reason":null})"),
              HasMessage("params.reason must not be null"));
}

TEST(Decode, ProviderRequestOwnChecks) {
  // Supplies the opening brace and an empty messages list; each argument must close the object
  // itself.
  auto req = [](std::string_view tools_and_rest) {
    return Decode<ProviderRequest>(std::string(R"({"messages":[],)") + std::string(tools_and_rest));
  };
  EXPECT_THAT(req(R"("tools":[],"maxTokens":0})"), IsOk());
  EXPECT_THAT(req(R"("tools":[{"name":"t","parameters":  {"type":"object"}}],"maxTokens":0})"), IsOk());
  EXPECT_THAT(req(R"("tools":[{"name":"t","parameters":[1]}],"maxTokens":0})"),
              HasMessage("tool parameters must be a JSON object"));
  // The field rule runs before the record's own check, so the finding carries the params path,
  // unlike the direct Validate call below.
  EXPECT_THAT(req(R"("tools":[],"maxTokens":0,"responseFormat":{"type":" "}})"),
              HasMessage("params.responseFormat.type must be non-empty"));
  // Checks of a request the host built itself.
  ProviderRequest built;
  // Tools is still absent, so one missing list is enough to fail. Each later step repairs the
  // previous failure and adds the next, following the order of checks in Validate.
  built.Messages.emplace();
  EXPECT_THAT(Validate(built), HasMessage("messages and tools must be arrays"));
  built.Tools.emplace();
  built.MaxTokens = -1;
  EXPECT_THAT(Validate(built), HasMessage("maxTokens must be non-negative"));
  built.MaxTokens = 0;
  built.ResponseFormat = ProviderResponseFormat{"  "};
  EXPECT_THAT(Validate(built), HasMessage("responseFormat.type must be non-empty"));
}

TEST(Decode, ChunkChecksInOrder) {
  auto chunk = [](std::string type, int64_t arg_chars = 0, bool usage = false, bool error = false) {
    ProviderChunk c;
    c.Type = std::move(type);
    c.ArgChars = arg_chars;
    if (usage) c.Usage.emplace();
    if (error) c.Error = ProviderError{"provider_failed", "x"};
    return c;
  };
  // The "error" chunk with -1 breaks two rules, a negative argChars and a missing error, and so
  // pins that argChars is checked first.
  const std::pair<ProviderChunk, std::string> cases[] = {
      {chunk("usage", 0, true), ""},
      {chunk("done"), ""},
      {chunk("text", 0, false, true), "non-error chunks forbid error"},
      {chunk("error", -1), "argChars must be non-negative"},
      {chunk("error"), "error chunks require error"},
      {chunk("usage"), "usage chunks require usage"},
  };
  for (const auto& [c, want] : cases) {
    SCOPED_TRACE(c.Type + " " + want);
    if (want.empty()) {
      EXPECT_THAT(Validate(c), IsOk());
    } else {
      EXPECT_THAT(Validate(c), HasMessage(want));
    }
  }
  // Seq is still 0 here, so the first finding also shows that the stream id is checked before it.
  StreamChunkParams p;
  p.StreamID = "  ";
  EXPECT_THAT(Validate(p), HasMessage("streamId is required"));
  p.StreamID = "s";
  EXPECT_THAT(Validate(p), HasMessage("seq must be >= 1"));
}

TEST(Decode, BoundsComeBeforeAnyRecordIsBuilt) {
  // 8 << 20 is 8388608 bytes, exactly the frame limit, so the size check passes and the depth
  // check must refuse it.
  const std::string deep(8 << 20, '[');
  EXPECT_THAT(Decode<ContentReadParams>(deep), HasMessage("params nest deeper than 128 levels"));
  // The 100 arrays plus the enclosing object make 101 levels, below 128, so nesting inside a raw
  // payload is accepted.
  std::string nested = std::string(100, '[') + std::string(100, ']');
  EXPECT_THAT(Decode<InterceptParams>(R"({"event":"tool.before","seq":1,"timeoutMillis":0,"payload":)" + nested + "}"),
              IsOk());
  // The string alone is one byte over the limit; with keys and punctuation the frame is 8388637
  // bytes, and the finding reports that full size.
  std::string big = R"({"contentRef":")" + std::string((8 << 20) + 1, 'a') + R"(","offset":0})";
  EXPECT_THAT(Decode<ContentReadParams>(big), HasMessage(fmt::format("params are {} bytes; the frame limit is 8388608", big.size())));
}

TEST(Pointers, ExternalizableFieldsOfTheRegistry) {
  EXPECT_EQ(ExternalizablePointers<StreamOpenParams>(), std::vector<std::string>{"/request/messages/*/content"});
  EXPECT_EQ(ExternalizablePointers<ProviderRequest>(), std::vector<std::string>{"/messages/*/content"});
  EXPECT_EQ(ExternalizablePointers<InterceptParams>(), std::vector<std::string>{"/payload"});
  EXPECT_EQ(ExternalizablePointers<EventParams>(), std::vector<std::string>{"/payload"});
  EXPECT_EQ(ExternalizablePointers<InterceptResult>(), std::vector<std::string>{"/replacement"});
  // Any other registered record that gains an externalizable field fails here until its name is
  // added to the list.
  for (const MethodSpec& m : Methods()) {
    for (const RecordType* t : {m.ParamsType, m.ResultType}) {
      const std::string_view name = RecordTypeName(*t);
      if (name == "StreamOpenParams" || name == "InterceptParams" || name == "EventParams" || name == "InterceptResult") {
        continue;
      }
      EXPECT_TRUE(ExternalizablePointers(*t).empty()) << name;
    }
  }
  // The view node holds its own kind; the walk stops rather than recursing.
  EXPECT_TRUE(ExternalizablePointers<UIViewPayload>().empty());
  // The order of the two replacements matters: escaping "/" first would turn its "~1" into "~01".
  EXPECT_EQ(escapeJSONPointerToken("a/b~c"), "a~1b~0c");
}

TEST(PluginRefs, OwnerOfAProviderRef) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plugin/p/fast/m1", "p"}, {"plugin/p/x", "p"},   {"plugin/p", ""}, {"plugin//x", ""},
      {"plugin/p/", ""},         {"Plugin/p/x", ""},    {"other/p/x", ""}, {"", ""},
  };
  // The id ends at the first slash and the rest may hold more, as in plugin/p/fast/m1. An empty
  // id, an empty rest or a capital in the prefix gives no owner.
  for (const auto& [ref, owner] : cases) EXPECT_EQ(PluginRefOwner(ref), owner) << ref;
}

}  // namespace
}  // namespace qm::extension::protocol
