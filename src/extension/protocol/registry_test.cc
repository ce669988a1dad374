/*
 * Checks the protocol registry through its public functions: the version rule, the error table and
 * its wire form, the method list and the enumeration strings. Expected counts, first and last
 * entries and several messages are written out here, so a change to those parts of a table needs a
 * matching change in the tests. ReasonOf reduces a result to its error reason, which lets the
 * version cases be a plain table.
 */
#include "extension/protocol/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "extension/protocol/decode.h"
#include "testing/result_matchers.h"

namespace qm::extension::protocol {
namespace {

using ::qm::testing::HasMessage;
using ::qm::testing::IsOk;

// Gives "" for success, so one string comparison covers both outcomes. An error of another kind
// yields a text with its message, which matches no expected reason and shows in the test output.
std::string ReasonOf(const Result<>& r) {
  if (r) return "";
  const auto* pe = As<ProtocolError>(r.error());
  return pe ? pe->Reason : "<not a protocol error: " + r.error().Message() + ">";
}

// "99999999999999999999" does not fit in 64 bits and counts as malformed, while "-2" is a valid
// integer that is not 2. The last case shows that the id is checked first: its "junk" version is
// never parsed.
TEST(ProtocolVersion, OnlyMajorTwoOfThisProtocolIsAccepted) {
  struct Case {
    std::string_view id, version, reason;
  } cases[] = {
      {kProtocolID, "2", ""},
      {kProtocolID, "02", ""},
      {kProtocolID, "+2", ""},
      {kProtocolID, "3", "unsupported_version"},
      {kProtocolID, "-2", "unsupported_version"},
      {kProtocolID, "99999999999999999999", "protocol_error"},
      {kProtocolID, "2.0", "protocol_error"},
      {kProtocolID, "v2", "protocol_error"},
      {kProtocolID, " 2", "protocol_error"},
      {kProtocolID, "2 ", "protocol_error"},
      {kProtocolID, "+", "protocol_error"},
      {kProtocolID, "", "protocol_error"},
      {"quillmot.extension.v3", "2", "unsupported_version"},
      {"Quillmot.extension.v2", "junk", "unsupported_version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " / " + std::string(c.version));
    const auto r = CompareProtocolVersion(c.id, c.version);
    EXPECT_EQ(ReasonOf(r), c.reason);
    // CompareProtocolVersion passes no text of its own, so the message must be the table's for
    // that reason.
    if (!r) {
      EXPECT_EQ(r.error().Message(), NewProtocolError(c.reason)->Message);
    }
  }
}

TEST(ErrorTable, TwentyFrozenRowsSortedByReason) {
  const auto rows = ErrorContracts();
  ASSERT_EQ(rows.size(), 20u);
  EXPECT_EQ(rows.front(), (ErrorContract{"activation_failed", -32000,
                                         "Component activation failed; the new generation was not published.", false}));
  EXPECT_EQ(rows.back().Reason, "unsupported_version");
  // Strictly less, so a repeated reason fails as well as a wrong order.
  for (size_t i = 1; i < rows.size(); ++i) EXPECT_LT(rows[i - 1].Reason, rows[i].Reason);
  const std::map<std::string, int64_t> standard = {
      {"protocol_error", -32600}, {"unknown_method", -32601}, {"invalid_params", -32602}, {"internal", -32603}};
  for (const auto& row : rows) {
    // Four reasons use codes defined by JSON-RPC; each other row must have -32000.
    auto it = standard.find(row.Reason);
    EXPECT_EQ(row.JSONRPCCode, it == standard.end() ? -32000 : it->second) << row.Reason;
  }
}

TEST(ErrorTable, RPCFormCarriesTheTableCodeAndRetryableFlag) {
  auto gap = NewProtocolError("stream_gap");
  ASSERT_THAT(gap, IsOk());
  EXPECT_EQ(RPCError(&*gap), (rpcwire::RPCError{-32000, "A provider stream chunk is missing from the ordered sequence.",
                                                R"({"reason":"stream_gap","retryable":true})"}));
  const ProtocolError internal = *NewProtocolError("internal");
  EXPECT_EQ(RPCError(&internal).Code, -32603);
  // A maker's own message travels; code and flag still come from the table.
  ProtocolError own{"content_ref_expired", "gone"};
  EXPECT_EQ(RPCError(&own), (rpcwire::RPCError{-32000, "gone", R"({"reason":"content_ref_expired","retryable":true})"}));
  EXPECT_EQ(RPCError(nullptr), (rpcwire::RPCError{-32603, "internal error", ""}));
  EXPECT_THAT(NewProtocolError("nope"), HasMessage(R"(protocol: unknown extension error reason "nope")"));
  // The error text is the message alone, and the reason stays reachable.
  const Error e = ToError(own);
  EXPECT_EQ(e.Message(), "gone");
  ASSERT_NE(As<ProtocolError>(e), nullptr);
  EXPECT_EQ(As<ProtocolError>(e)->Reason, "content_ref_expired");
}

TEST(ErrorTable, ReceivedDataMustMatchTheTable) {
  EXPECT_THAT(Validate(ProtocolErrorData{"stream_gap", true}), IsOk());
  EXPECT_THAT(Validate(ProtocolErrorData{"stream_gap", false}),
              HasMessage(R"(retryable must match the frozen error table for "stream_gap")"));
  EXPECT_THAT(Validate(ProtocolErrorData{"made_up", false}), HasMessage(R"(unknown extension error reason "made_up")"));
  // Decoded strictly, the enumeration refuses an unknown reason first.
  EXPECT_THAT(Decode<ProtocolErrorData>(R"({"reason":"made_up","retryable":false})"),
              HasMessage(R"(params.reason has invalid enum value "made_up")"));
  // This reason passes the enumeration check, so the flag is what fails: the table has internal as
  // retryable.
  EXPECT_THAT(Decode<ProtocolErrorData>(R"({"reason":"internal","retryable":false})"),
              HasMessage(R"(retryable must match the frozen error table for "internal")"));
}

TEST(Registry, SixteenMethodsInFourDirections) {
  const auto methods = Methods();
  ASSERT_EQ(methods.size(), 16u);
  EXPECT_EQ(methods.front().Name, "extension/initialize");
  EXPECT_EQ(methods.back().Name, "host/content/read");
  for (const MethodSpec& m : methods) {
    SCOPED_TRACE(m.Name);
    // Compares addresses, not contents: the lookup must return the list's own element.
    EXPECT_EQ(LookupMethod(m.Name), &m);
    // Holds both ways: a notification must have NoResult and a request must not.
    EXPECT_EQ(m.ResultType == &RecordTypeOf<NoResult>(), IsNotification(m.Direction));
    // The name predicts the direction: "host/" methods are requests from the extension, and the
    // stream's chunk and end are its notifications. "extension/provider/stream/open" shares the
    // stream prefix but is a request, hence the IsNotification test.
    const bool host_answers = m.Name.starts_with("host/");
    const bool stream_note = m.Name.starts_with("extension/provider/stream/") && IsNotification(m.Direction);
    EXPECT_EQ(m.Direction == kExtensionToHostRequest, host_answers);
    EXPECT_EQ(m.Direction == kExtensionToHostNotification, stream_note);
  }
  EXPECT_EQ(LookupMethod("extension/Initialize"), nullptr);
  EXPECT_FALSE(IsNotification(kHostToExtensionRequest));
  EXPECT_TRUE(IsNotification(kExtensionToHostNotification));
}

TEST(Registry, EnumerationTableAndInterceptEvents) {
  EXPECT_EQ(EnumTypes().size(), 16u);
  const auto* reasons = EnumValues("ErrorReason");
  ASSERT_NE(reasons, nullptr);
  ASSERT_EQ(reasons->size(), 20u);
  EXPECT_TRUE(std::is_sorted(reasons->begin(), reasons->end()));
  // Method is a string type of the protocol without a row in the enumeration table, so the answer
  // is null.
  EXPECT_EQ(EnumValues("Method"), nullptr);

  auto events = InterceptEvents();
  ASSERT_EQ(events.size(), 17u);
  EXPECT_EQ(events.front(), "agent.before_start");
  EXPECT_EQ(events.back(), "tool.before");
  EXPECT_TRUE(std::is_sorted(events.begin(), events.end()));
  events.clear();  // a fresh list each call
  EXPECT_EQ(InterceptEvents().size(), 17u);
  // The stored list was made by InterceptEvents, so it is in sorted, not declared, order.
  EXPECT_EQ(*EnumValues("InterceptEvent"), InterceptEvents());
}

}  // namespace
}  // namespace qm::extension::protocol
