/*
 * Exercises the provider registry, the optional policy lookups, key and reference resolution, JSON
 * output, error classification and the recognition of vendor hosts and models. Small fake
 * providers stand in for real endpoints, and no test makes a network call. The registry is shared
 * by the whole process and has no removal, so a kind registered in one test stays there for the
 * others and its name must be unique in the test binary.
 */
#include "provider/provider.h"

#include <gtest/gtest.h>

#include "provider/test_print.h"

#include "netclient/errors.h"
#include "provider/errors.h"
#include "provider/vendor.h"

namespace qm::provider {
namespace {

// Implements none of the optional interfaces, so it shows the default answers. Stream returns a
// new channel that nothing here writes to.
class Fake : public Provider {
 public:
  explicit Fake(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  Result<ChunkStream> Stream(const Context&, const Request&) override { return MakeChannel<Chunk>(); }

 private:
  std::string name_;
};

// Implements the requirement but not the separate warning interface, which forces
// WarnOnMissingToolCallReasoning onto its fallback.
class Reasoner : public Fake, public ToolCallReasoningPolicy {
 public:
  using Fake::Fake;
  bool RequiresToolCallReasoning() const override { return true; }
};

// Supplies its own identity, which replaces type and name in the fingerprint unless it is blank.
class Identified : public Fake, public MissingToolCallReasoningWarningIdentityPolicy {
 public:
  Identified(std::string name, std::string id) : Fake(std::move(name)), id_(std::move(id)) {}
  std::string MissingToolCallReasoningWarningIdentity() const override { return id_; }

 private:
  std::string id_;
};

TEST(RegistryTest, NewFindsKindsExactly) {
  Register("zz-test-fake", [](const Config& c) -> Result<ProviderPtr> { return std::make_shared<Fake>(c.Name); });
  // A successful Result holding a null pointer, unlike the failing factory below; it gets past the
  // error check in New and reaches the null check.
  Register("zz-test-nil", [](const Config&) -> Result<ProviderPtr> { return std::shared_ptr<Fake>(); });
  Register("zz-test-fail", [](const Config&) -> Result<ProviderPtr> { return Failf("factory said no"); });

  auto kinds = Kinds();
  EXPECT_TRUE(std::is_sorted(kinds.begin(), kinds.end()));

  Config cfg;
  cfg.Name = "mine";
  auto p = New("zz-test-fake", cfg);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->Name(), "mine");

  // Differs from a registered kind only in case, so it must not be found.
  auto unknown = New("ZZ-test-fake", cfg);
  ASSERT_FALSE(unknown);
  // Checks only the start of the list, since adapters linked into the binary may have registered
  // kinds that sort earlier.
  EXPECT_TRUE(unknown.error().Message().starts_with("provider: unknown kind \"ZZ-test-fake\" (registered: ["))
      << unknown.error();
  // In byte order "fail" comes before "fake" because 'i' sorts before 'k', and "nil" follows both.
  EXPECT_NE(unknown.error().Message().find("zz-test-fail zz-test-fake zz-test-nil"), std::string::npos);

  EXPECT_EQ(New("zz-test-nil", cfg).error().Message(), "provider: factory \"zz-test-nil\" returned nil provider");
  EXPECT_EQ(New("zz-test-fail", cfg).error().Message(), "factory said no");
}

// EXPECT_DEATH runs the block in a child process, so "zz-dup" never enters this process's
// registry.
TEST(RegistryDeathTest, DuplicateKindStopsTheProgram) {
  EXPECT_DEATH(
      {
        Register("zz-dup", [](const Config&) -> Result<ProviderPtr> { return ProviderPtr(); });
        Register("zz-dup", [](const Config&) -> Result<ProviderPtr> { return ProviderPtr(); });
      },
      "provider: duplicate kind zz-dup");
}

TEST(APIKeyResolverTest, FunctionWinsUnlessBlank) {
  Config c;
  c.APIKey = "fixed";
  EXPECT_EQ(APIKeyResolver(c)(), "fixed");
  std::string current = "  fresh \n";
  // Captures current by reference, so the change made further down reaches the resolver that is
  // already built and shows that the function is asked at each call.
  c.APIKeyFunc = [&] { return current; };
  auto key = APIKeyResolver(c);
  EXPECT_EQ(key(), "fresh");
  // Only white space counts as no answer, which brings back the fixed key.
  current = " \t ";
  EXPECT_EQ(key(), "fixed");
}

TEST(PolicyTest, ZeroAnswersAndFallbacks) {
  EXPECT_FALSE(RequiresToolCallReasoning(nullptr));
  EXPECT_FALSE(WarnOnMissingToolCallReasoning(nullptr));
  EXPECT_EQ(MissingToolCallReasoningWarningFingerprint(nullptr), "");
  EXPECT_EQ(OutputBudget(nullptr), 0);
  EXPECT_EQ(SharedWindowInputPolicyOf(nullptr), SharedWindowInputPolicy{});

  Fake plain("p");
  Reasoner r("r");
  EXPECT_FALSE(WarnOnMissingToolCallReasoning(&plain));
  EXPECT_TRUE(WarnOnMissingToolCallReasoning(&r));  // falls back to RequiresToolCallReasoning

  // Stable, and equal for equal identities across types and names.
  Identified a("a", " same "), b("b", "same");
  EXPECT_EQ(MissingToolCallReasoningWarningFingerprint(&plain), MissingToolCallReasoningWarningFingerprint(&plain));
  EXPECT_EQ(MissingToolCallReasoningWarningFingerprint(&a), MissingToolCallReasoningWarningFingerprint(&b));
  // Here both parts of the default identity differ: the type and the name.
  EXPECT_NE(MissingToolCallReasoningWarningFingerprint(&plain), MissingToolCallReasoningWarningFingerprint(&r));
  // SHA-256 yields 32 bytes, written as two hex digits each.
  EXPECT_EQ(MissingToolCallReasoningWarningFingerprint(&a).size(), 64u);
  // An identity of blanks is trimmed to nothing, so the fingerprint falls back to type and name.
  Identified blank("p", "  ");
  EXPECT_NE(MissingToolCallReasoningWarningFingerprint(&blank), MissingToolCallReasoningWarningFingerprint(&a));
}

TEST(AutoOutputBudgetTest, Cases) {
  EXPECT_EQ(AutoOutputBudget(true, " HIGH "), 65536);
  EXPECT_EQ(AutoOutputBudget(true, "max"), 65536);
  EXPECT_EQ(AutoOutputBudget(true, "medium"), 32768);
  // Without reasoning the effort is not looked at, so even "max" gets the smallest budget.
  EXPECT_EQ(AutoOutputBudget(false, "max"), 16384);
}

TEST(StaticResolverTest, Resolve) {
  StaticResolver r;
  auto ds = std::make_shared<Fake>("deepseek");
  auto other = std::make_shared<Fake>("other");
  r.Providers["deepseek/deepseek-v4-flash"] = ds;
  r.Providers["other"] = other;
  r.Descriptors.push_back(Descriptor{});
  auto cat = r.Catalog();
  // Catalog returns a copy; emptying it must leave the resolver's own list at one entry.
  cat.clear();
  EXPECT_EQ(r.Catalog().size(), 1u);

  // Trimmed to "deepseek", then matched through the prefix "deepseek/".
  EXPECT_EQ(r.Resolve(Selection{" deepseek ", std::nullopt}).value(), ds);
  // Matched from the other end, through the suffix "/deepseek-v4-flash".
  EXPECT_EQ(r.Resolve(Selection{"deepseek-v4-flash", std::nullopt}).value(), ds);
  EXPECT_EQ(r.Resolve(Selection{"other", "high"}).value(), other);
  EXPECT_EQ(r.Resolve(Selection{"deep", std::nullopt}).error().Message(), "unknown provider ref \"deep\"");
  // The stored reference does end in "v4-flash", but the character before it is '-', not the '/'
  // that the suffix match needs.
  EXPECT_EQ(r.Resolve(Selection{"v4-flash", std::nullopt}).error().Message(), "unknown provider ref \"v4-flash\"");
  EXPECT_EQ(r.Resolve(Selection{"  ", std::nullopt}).error().Message(), "provider selection ref is required");
  EXPECT_EQ(Resolve(nullptr, Selection{"x", std::nullopt}).error().Message(), "provider resolver is nil");
}

// An absent effort leaves the key out, while an empty one is written. Finish is called on an
// rvalue, so each case uses a writer of its own.
TEST(SelectionJSONTest, Forms) {
  json::Writer w;
  WriteJSON(w, Selection{"a/b", std::nullopt});
  EXPECT_EQ(std::move(w).Finish().value(), R"({"ref":"a/b"})");
  json::Writer w2;
  WriteJSON(w2, Selection{"a", ""});
  EXPECT_EQ(std::move(w2).Finish().value(), R"({"ref":"a","effort":""})");
  Descriptor d;
  // The reference is written even when empty, unlike the other keys of a descriptor.
  d.Ref = "";
  d.InputPerMillion = 1.5;
  d.Efforts = {"low"};
  d.WarnOnMissingToolCallReasoning = true;
  json::Writer w3;
  WriteJSON(w3, d);
  EXPECT_EQ(std::move(w3).Finish().value(),
            R"({"ref":"","inputPerMillion":1.5,"efforts":["low"],"warnOnMissingToolCallReasoning":true})");
}

TEST(ErrorsTest, Messages) {
  APIError e{"ds", 400, "bad", "", "", ""};
  EXPECT_EQ(e.Message(), "ds: status 400: bad");
  // With no body the text ends after the status, without a dangling colon; the tool context then
  // follows on a line of its own.
  e.Body.clear();
  e.ToolContext = "Provider tool 1 maps to Quillmot tool \"x\".";
  EXPECT_EQ(e.Message(), "ds: status 400\nProvider tool 1 maps to Quillmot tool \"x\".");

  AuthError a{"deep\"seek", "DEEPSEEK_API_KEY", ".env", 401, true, ""};
  EXPECT_EQ(a.Message(),
            "authentication failed for provider \"deep\\\"seek\" (HTTP 401): DEEPSEEK_API_KEY from .env is invalid or "
            "expired \u2014 update it in .env of the Quillmot home and retry");
  // With neither a key name nor a source to mention, the message falls back to general wording.
  AuthError none{"p", "", "", 403, false, ""};
  EXPECT_NE(none.Message().find("(HTTP 403): the API key is invalid"), std::string::npos);

  Error payload = MakeStreamPayloadError(StreamPayloadError{"p", "overloaded"});
  EXPECT_EQ(payload.Message(), "p: overloaded");
  EXPECT_NE(As<StreamPayloadError>(payload), nullptr);
}

TEST(ErrorsTest, ErrorCodeAndContextOverflow) {
  auto api = [](int status, std::string body) {
    return MakeAPIError(APIError{"p", status, std::move(body), "", "", ""});
  };
  // A nested error.code comes first, and an empty one gives way to the top-level code. Numeric
  // codes, text that is not JSON and a JSON array all yield an empty code.
  const std::pair<const char*, const char*> codes[] = {
      {R"({"error":{"code":"context_length_exceeded"}})", "context_length_exceeded"},
      {R"({"error":{"code":""},"code":"top"})", "top"},
      {R"({"error":{"code":400}})", ""},
      {R"({"code":400})", ""},
      {R"(not json)", ""},
      {"", ""},
      {R"([1])", ""},
  };
  for (const auto& [body, want] : codes) EXPECT_EQ(As<APIError>(api(400, body))->ErrorCode(), want) << body;

  // Overflow needs both a fitting status and a known code, and is still found through a wrapped
  // error. The same code under status 500 does not count, nor does a plain error whose text merely
  // equals the code.
  EXPECT_TRUE(IsContextOverflow(Wrap(api(400, R"({"error":{"code":"context_length_exceeded"}})"), "turn")));
  EXPECT_TRUE(IsContextOverflow(api(413, R"({"code":"context_window_exceeded"})")));
  EXPECT_FALSE(IsContextOverflow(api(500, R"({"error":{"code":"context_length_exceeded"}})")));
  EXPECT_FALSE(IsContextOverflow(api(400, R"({"error":{"code":400}})")));
  EXPECT_FALSE(IsContextOverflow(Errorf("context_length_exceeded")));
}

TEST(ErrorsTest, StreamInterruptClasses) {
  Error reset = netclient::MakeNetError(netclient::NetErrorKind::kReset, "read: connection reset by peer");
  Error cut =
      netclient::MakeNetError(netclient::NetErrorKind::kUnexpectedEOF, "unexpected EOF", netclient::kErrUnexpectedEOF);
  EXPECT_TRUE(IsConnReset(cut));
  EXPECT_TRUE(IsConnReset(Wrap(reset, "x")));
  EXPECT_TRUE(IsConnReset(netclient::kErrClosed));
  // A cancelled request is not a lost connection, even when wrapped.
  EXPECT_FALSE(IsConnReset(Wrap(kCanceled, "req")));
  EXPECT_FALSE(IsConnReset(Error()));
  EXPECT_FALSE(IsConnReset(Errorf("plain")));

  EXPECT_EQ(ClassifyStreamInterrupt(cut), "premature_eof");
  // No error at all and an unknown error both fall into the "premature_eof" class.
  EXPECT_EQ(ClassifyStreamInterrupt(Error()), "premature_eof");
  EXPECT_EQ(ClassifyStreamInterrupt(reset), "connection_reset");
  EXPECT_EQ(ClassifyStreamInterrupt(netclient::kErrClosed), "connection_reset");
  EXPECT_EQ(ClassifyStreamInterrupt(Errorf("weird")), "premature_eof");

  // Without an underlying error there is no interrupt, even if a reason is given.
  EXPECT_FALSE(StreamInterrupt("idle_timeout", Error()));
  // An empty reason is filled in by classifying the cause, here "connection_reset". The message
  // stays that of the cause, and both the mark and the cause can still be found afterwards.
  Error si = StreamInterrupt("", reset);
  EXPECT_EQ(si.Message(), reset.Message());
  EXPECT_TRUE(IsStreamInterrupted(Wrap(si, "outer")));
  EXPECT_EQ(StreamInterruptReason(si), "connection_reset");
  EXPECT_EQ(StreamInterruptReason(reset), "");
  EXPECT_TRUE(Is(si, reset));

  Error rc = ReadCut("ds", reset);
  EXPECT_EQ(rc.Message(), "ds: read stream: read: connection reset by peer");
  EXPECT_EQ(StreamInterruptReason(rc), "connection_reset");
  // Cancellation passes through ReadCut without the interrupted mark, so callers can tell it from
  // a broken stream.
  Error canceled = ReadCut("ds", kCanceled);
  EXPECT_FALSE(IsStreamInterrupted(canceled));
  EXPECT_TRUE(Is(canceled, kCanceled));
}

TEST(ErrorsTest, PayloadSnippet) {
  EXPECT_EQ(streamPayloadSnippet(" \n\t "), "(empty)");
  // 200 characters are cut to 120, and the ellipsis stands outside the closing quote to show that
  // it is not payload.
  EXPECT_EQ(streamPayloadSnippet(std::string(200, 'a')), "\"" + std::string(120, 'a') + "\"\u2026");
  // The outer blanks go, and the quotes and the control byte come out escaped, so the snippet
  // stays on one printable line.
  EXPECT_EQ(streamPayloadSnippet(" {\"a\":\"\x01\"} "), R"("{\"a\":\"\x01\"}")");
  Error e = StreamDecodeError("ds", "{bad", Errorf("invalid character 'b'"));
  EXPECT_EQ(e.Message(), R"(ds: decode stream: invalid character 'b' (payload "{bad"))");
}

TEST(EndpointTest, NativeAnthropicAndMiMo) {
  // Surrounding blanks, letter case and the explicit port do not affect the host comparison.
  EXPECT_TRUE(IsNativeAnthropic(" https://API.Anthropic.com:443/v1 "));
  EXPECT_FALSE(IsNativeAnthropic("https://proxy.anthropic.com"));
  EXPECT_FALSE(IsNativeAnthropic("::bad"));
  EXPECT_TRUE(IsMiMoEndpoint("https://api.xiaomimimo.com/anthropic"));
  // A subdomain is required: the bare domain fails, and so does a longer name that merely ends in
  // the same letters.
  EXPECT_FALSE(IsMiMoEndpoint("https://xiaomimimo.com"));
  EXPECT_FALSE(IsMiMoEndpoint("https://evilxiaomimimo.com"));
}

TEST(VendorTest, Recognition) {
  EXPECT_TRUE(IsDeepSeekHost("https://api.deepseek.com:8443/anthropic"));
  EXPECT_TRUE(IsDeepSeekHost("https://eu.deepseek.com"));
  EXPECT_FALSE(IsDeepSeekHost("https://notdeepseek.com"));
  EXPECT_FALSE(IsDeepSeekHost("https://deepseek.com"));
  EXPECT_TRUE(IsOllamaHost("https://ollama.com/v1"));
  // A URL that cannot be parsed matches no vendor rather than causing a failure.
  EXPECT_FALSE(IsDeepSeekHost("%zz://"));
  EXPECT_TRUE(IsZhipu("https://open.bigmodel.cn/api"));
  EXPECT_TRUE(IsZhipu("https://api.z.ai"));
  EXPECT_TRUE(IsMiniMaxHost("https://api.minimax.io/v1"));
  EXPECT_TRUE(IsMiniMaxHost("https://api.minimaxi.com/v1"));  // the Chinese platform, as the presets use it
  EXPECT_FALSE(IsMiniMaxHost("https://minimaxi.com"));
  EXPECT_TRUE(IsOpenAI("https://API.OPENAI.COM/v1"));

  // The path gains "/beta", and the query and fragment are dropped. For a foreign host the result
  // is empty.
  EXPECT_EQ(deepSeekPrefixChatURL("https://api.deepseek.com/chat/completions?x=1#f"),
            "https://api.deepseek.com/beta/chat/completions");
  EXPECT_EQ(deepSeekPrefixChatURL("https://example.com/chat/completions"), "");

  // The "models/" prefix is removed only for this host; elsewhere the ID is just trimmed, as the
  // third case shows. An ID that is nothing but the prefix becomes empty.
  EXPECT_EQ(normalizeModelID("https://generativelanguage.googleapis.com/v1beta", " models/gemini-2.5 "), "gemini-2.5");
  EXPECT_EQ(normalizeModelID("https://generativelanguage.googleapis.com", "models/"), "");
  EXPECT_EQ(normalizeModelID("https://example.com", " models/x "), "models/x");

  // On a foreign host the model name decides: "gemini" must stand as a word of its own, bounded by
  // characters such as '/', '_' or ':', in either case. "geminix-1" therefore fails, while the
  // matching host is enough for the model "x".
  EXPECT_TRUE(usesGeminiThoughtSignatures("https://example.com", "google/Gemini_3-pro"));
  EXPECT_TRUE(usesGeminiThoughtSignatures("https://example.com", "vertex:gemini"));
  EXPECT_FALSE(usesGeminiThoughtSignatures("https://example.com", "geminix-1"));
  EXPECT_TRUE(usesGeminiThoughtSignatures("https://generativelanguage.googleapis.com", "x"));

  // With an empty first argument both host and model must match. A first argument naming the
  // contract is enough alone, trimmed and in any letter case.
  EXPECT_TRUE(usesKimiK3Contract("", "https://api.moonshot.ai/v1", " KIMI-K3 "));
  EXPECT_FALSE(usesKimiK3Contract("", "https://example.com", "kimi-k3"));
  EXPECT_TRUE(usesKimiK3Contract(" Kimi-K3 ", "https://example.com", "x"));

  EXPECT_TRUE(DeepSeekTakesImages(" DeepSeek-V4-Flash-Vision-Exp "));
  EXPECT_FALSE(DeepSeekTakesImages("deepseek-v4-flash"));
}

}  // namespace
}  // namespace qm::provider
