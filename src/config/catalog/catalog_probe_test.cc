/*
 * Checks the listing and probe functions, partly as plain calls and partly against local HTTP
 * servers that record what they receive. A probe test scripts the server's answers by header, path
 * or position in a queue, then compares the result or the typed ProbeError with the recorded
 * requests. The number and order of requests are therefore part of what is tested: shapes run one
 * after another, and an address without a version segment gives each shape more than one URL. The
 * last test adds a transport that fails by itself, to separate the proxied pass from the direct
 * one.
 */
#include "config/catalog/catalog_probe.h"

#include <gtest/gtest.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "provider/openai/openai.h"
#include "testing/http_server.h"

namespace qm::config {
namespace {

using Names = std::vector<std::string>;
using testing::HTTPTestServer;
using testing::Request;
using testing::ResponseWriter;

// The program hands the probe the chat adapter's listing at start-up; so does this test.
[[maybe_unused]] const bool kListerInstalled = (SetModelLister(provider::openai::FetchModelListing), true);

// Gives every model the same endpoint types. With none passed the field is left out entirely,
// which makes a listing that declares no protocol, as the ambiguity tests need.
std::string listing(const Names& ids, const Names& endpointTypes = {}) {
  nlohmann::json data = nlohmann::json::array();
  for (const std::string& id : ids) {
    nlohmann::json m{{"id", id}, {"object", "model"}};
    if (!endpointTypes.empty()) m["supported_endpoint_types"] = endpointTypes;
    data.push_back(m);
  }
  return nlohmann::json{{"object", "list"}, {"data", data}}.dump();
}

void reply(ResponseWriter& w, int status, const std::string& body) {
  w.Status(status);
  w.Header("Content-Type", "application/json");
  w.Body(body);
}

// The shape a request was sent in, as far as headers tell: "x-api-key" for
// the second shape, "bearer" for the first and third.
std::string keyHeader(const Request& r) {
  if (r.headers.Has("x-api-key")) return "x-api-key";
  if (r.Header("Authorization").starts_with("Bearer ")) return "bearer";
  return "none";
}

Names paths(const HTTPTestServer& s) {
  Names out;
  for (const Request& r : s.Requests()) out.push_back(r.path);
  return out;
}

// The reference normally points at the payload held by r, so callers keep the result in a named
// variable while they read it. On an unexpected success or a different error type the test is
// marked failed and the static empty ProbeError is returned, so later checks still have a valid
// object to read.
const ProbeError& probeError(const Result<EndpointProbeResult>& r) {
  static const ProbeError none;
  EXPECT_FALSE(r.has_value());
  if (r.has_value()) return none;
  const ProbeError* pe = As<ProbeError>(r.error());
  EXPECT_NE(pe, nullptr) << r.error().Message();
  return pe ? *pe : none;
}

// Absent Params and a missing key both come back as nullopt, so a case can expect "no status" with
// the same comparison it uses for a number.
std::optional<int64_t> param(const ProbeError& pe, const std::string& key) {
  if (!pe.Params || !pe.Params->contains(key)) return std::nullopt;
  return pe.Params->at(key);
}

// A client whose every request fails before reaching the network, standing
// in for a configured proxy that is down.
class DeadTransport : public netclient::RoundTripper {
 public:
  // Fails whatever the address, so a request seen by a test server can't have come through this
  // transport.
  Result<netclient::Response> RoundTrip(const Context&, const netclient::Request&) override {
    return Failf("proxyconnect tcp: connection refused");
  }
};

netclient::Client directClient() { return netclient::Client(netclient::NewTransportWithProxy({}, {})); }

TEST(ModelFetchURLs, CandidatesPerAddress) {
  struct Case {
    std::string base, models;
    Names want;
  };
  // A base ending in "/v1" has one candidate, while "/v4" also gets "/v1/models" appended. An
  // Anthropic suffix adds the URLs of the address without it: "/api/anthropic" is removed whole
  // and leaves the host, but "/x/anthropic" loses only "/anthropic" and leaves "/x". An explicit
  // models address replaces all derived candidates.
  const std::vector<Case> cases = {
      {" https://h.example/v1/ ", "", {"https://h.example/v1/models"}},
      {"https://h.example/api/paas/v4",
       "",
       {"https://h.example/api/paas/v4/models", "https://h.example/api/paas/v4/v1/models"}},
      {"https://h.example", "", {"https://h.example/models", "https://h.example/v1/models"}},
      {"https://h.example/api/anthropic",
       "",
       {"https://h.example/api/anthropic/models", "https://h.example/api/anthropic/v1/models",
        "https://h.example/models", "https://h.example/v1/models"}},
      {"https://h.example/x/anthropic//",
       "",
       {"https://h.example/x/anthropic/models", "https://h.example/x/anthropic/v1/models", "https://h.example/x/models",
        "https://h.example/x/v1/models"}},
      {"https://h.example/x/", " https://other.example/list ", {"https://other.example/list"}},
  };
  for (const Case& c : cases) {
    auto got = BuildModelFetchURLs(c.base, c.models);
    ASSERT_TRUE(got) << c.base;
    EXPECT_EQ(*got, c.want) << c.base;
  }
  // Trimming spaces and slashes leaves nothing of " / ", which counts as a missing base and not as
  // a relative "/models".
  EXPECT_EQ(BuildModelFetchURLs(" / ", "").error().Message(), "fetch models: base_url is required");
  // A bare suffix with nothing before it is no suffix.
  EXPECT_EQ(anthropicPathSuffix("/anthropic"), "");
  // The longer suffix is reported in full, "/api/claudecode", and the trailing slash doesn't hide
  // it.
  EXPECT_EQ(anthropicPathSuffix("https://h/api/claudecode/"), "/api/claudecode");

  // A version segment is "v" followed by digits up to the end of the text: "v10" passes, while a
  // lone "v" and "v1beta" don't.
  EXPECT_TRUE(endsWithVersionSegment("https://h/api/v4"));
  EXPECT_TRUE(endsWithVersionSegment("v10"));
  EXPECT_FALSE(endsWithVersionSegment("https://h/api/v"));
  EXPECT_FALSE(endsWithVersionSegment("https://h/api/v1beta"));

  ProviderEntry e;
  // The kind is matched trimmed and in any case. AuthHeader stays true for the "responses" check
  // further down, which shows that the flag matters for the anthropic kind only.
  e.Kind = " Anthropic ";
  EXPECT_EQ(modelFetchAuthMode(e), "x-api-key");
  e.AuthHeader = true;
  EXPECT_EQ(modelFetchAuthMode(e), "bearer");
  e.Kind = "responses";
  EXPECT_EQ(modelFetchAuthMode(e), "");
}

TEST(ProtocolsDeclaredBy, ListedEndpointTypes) {
  // The kinds turn up as anthropic, responses, openai and must come out in table order.
  // "embeddings" names no protocol and model d declares nothing, so neither adds a kind.
  const std::vector<ListedModel> models = {
      {"a", Names{"anthropic"}}, {"b", Names{"RESPONSES", "openai"}}, {"c", Names{"embeddings"}}, {"d", std::nullopt}};
  EXPECT_EQ(ProtocolsDeclaredBy(models), (Names{"openai", "responses", "anthropic"}));
  EXPECT_EQ(ProtocolsDeclaredBy({{"d", std::nullopt}}), Names{});
}

TEST(FetchModelListingVia, EntryRulesAndCandidates) {
  HTTPTestServer server;
  // The ids are out of order and the types untidy on purpose: the result must be sorted by id,
  // with " Anthropic " trimmed and lower-cased and the blank type dropped.
  server.Handle("GET", "/custom/models", [](const Request&, ResponseWriter& w) {
    reply(w, 200, listing({"b-model", "a-model"}, {" Anthropic ", ""}));
  });
  server.Handle("GET", "/v1/models", [](const Request& r, ResponseWriter& w) {
    // Any request without the entry's header gets 400, so the later FetchModels call can succeed
    // only if Headers reach the wire.
    reply(w, r.Header("X-Team") == "core" ? 200 : 400, listing({"m"}));
  });

  ProviderEntry e;
  e.Name = "relay";
  e.Kind = "openai";
  EXPECT_EQ(FetchModelListingVia(e, Background(), nullptr).error().Message(),
            "fetch models: provider \"relay\" has no base_url");

  e.BaseURL = server.URL();
  e.ModelsURL = server.URL() + "/custom";
  e.resolvedAPIKey = "k";
  auto listed = FetchModelListingVia(e, Background(), nullptr);
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].ID, "a-model");
  EXPECT_EQ((*listed)[0].Endpoints, (std::optional<Names>{{"anthropic"}}));
  EXPECT_EQ(paths(server), (Names{"/custom/models"}));

  // Without models_url: "/models" misses (404), "/v1/models" answers with the entry's headers.
  e.ModelsURL.clear();
  e.Headers = {{"X-Team", "core"}};
  auto ids = FetchModels(e, Background());
  ASSERT_TRUE(ids) << ids.error().Message();
  EXPECT_EQ(*ids, Names{"m"});

  ProviderEntry official;
  official.Name = "ds";
  official.Kind = "openai";
  official.BaseURL = "https://api.deepseek.com";
  // This variable must not be set where the test runs. The entry has no resolved key, and the
  // error has to name the variable the user should fill in.
  official.APIKeyEnv = "QM_TEST_UNSET_DEEPSEEK_KEY";
  EXPECT_EQ(FetchModelsVia(official, Background(), nullptr).error().Message(),
            "fetch models: provider \"ds\" has no API key (set QM_TEST_UNSET_DEEPSEEK_KEY in .env)");
}

TEST(ProbeEndpoint, BlankAddressSendsNothing) {
  HTTPTestServer server;
  auto r = ProbeEndpoint(Background(), " \t ", "k", nullptr, nullptr);
  const ProbeError& pe = probeError(r);
  EXPECT_EQ(pe.Reason, "address_missing");
  // A blank address has no wrapped cause, so the message ends with the detail text instead.
  EXPECT_EQ(r.error().Message(), "probe: address_missing: an endpoint address is required");
  EXPECT_FALSE(pe.Params);
  EXPECT_TRUE(server.Requests().empty());
}

TEST(ProbeEndpoint, OpenAIShapeDescribesTheEndpoint) {
  HTTPTestServer server;
  // The handler holds the counter through a shared pointer because its lambda can't change its own
  // captures, and the count is atomic in case requests are served on other threads.
  auto bearerCalls = std::make_shared<std::atomic<int>>(0);
  server.SetHandler([bearerCalls](const Request& r, ResponseWriter& w) {
    if (keyHeader(r) == "x-api-key") return reply(w, 401, R"({"error":"no"})");
    // The first and third shapes send the same bearer header: only the first may answer.
    if ((*bearerCalls)++ > 0) return reply(w, 403, "{}");
    reply(w, 200, listing({"text-embedding-3", "qwen-vl-max", "deepseek-v4-flash"}, {"openai", "anthropic"}));
  });
  auto r = ProbeEndpoint(Background(), " " + server.URL() + "/v1/ ", " key ", nullptr, nullptr);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Kind, "openai");
  EXPECT_FALSE(r->AuthHeader);
  // An answer to the chat shape stands for openai and responses, which share a discovery family;
  // the declared "anthropic" type adds the third kind.
  EXPECT_EQ(r->Kinds, (Names{"openai", "responses", "anthropic"}));
  EXPECT_EQ(r->Models, (Names{"deepseek-v4-flash", "qwen-vl-max"}));  // listing order: sorted by id
  EXPECT_EQ(r->Default, "deepseek-v4-flash");
  EXPECT_EQ(r->Vision, Names{"qwen-vl-max"});
  EXPECT_EQ(r->Efforts, (Names{"auto", "disabled", "low", "high"}));  // the model's ladder off DeepSeek's host
  EXPECT_EQ(r->Effort, "high");
  // The other two shapes were refused with 401 and 403, so a single shape answered.
  EXPECT_FALSE(r->Ambiguous);
  EXPECT_FALSE(r->NoProxy);
  // "/v1" gives one candidate per shape; the key is sent trimmed.
  EXPECT_EQ(paths(server), (Names{"/v1/models", "/v1/models", "/v1/models"}));
  // The indexes depend on the shapes being sent in sequence: request 0 is the chat shape and
  // request 1 the x-api-key shape.
  EXPECT_EQ(server.Requests()[0].Header("Authorization"), "Bearer key");
  EXPECT_EQ(server.Requests()[1].Header("x-api-key"), "key");

  nlohmann::json j = *r;
  EXPECT_EQ(j["kind"], "openai");
  EXPECT_EQ(j["authHeader"], false);
  EXPECT_EQ(j["noProxy"], false);
  EXPECT_EQ(j["default"], "deepseek-v4-flash");
  // One key for each field of EndpointProbeResult; a field added to the JSON changes this count.
  EXPECT_EQ(j.size(), 10u);
}

TEST(ProbeEndpoint, AmbiguousAnswersAndTheAnthropicHint) {
  HTTPTestServer server;
  // Each shape gets the same 200 and the model id names no protocol, so the choice rests on the
  // address alone.
  server.SetHandler([](const Request&, ResponseWriter& w) { reply(w, 200, listing({"glm-5.2"})); });
  auto plain = ProbeEndpoint(Background(), server.URL() + "/api", "k", nullptr, nullptr);
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(plain->Kind, "openai");
  EXPECT_TRUE(plain->Ambiguous);
  EXPECT_EQ(plain->Kinds, (Names{"openai", "responses"}));

  // The "/anthropic" suffix tips the choice to the x-api-key shape, ahead of the bearer one that
  // answers too. The result is still ambiguous, because the hint doesn't change how many shapes
  // answered.
  auto hinted = ProbeEndpoint(Background(), server.URL() + "/anthropic/", "k", nullptr, nullptr);
  ASSERT_TRUE(hinted) << hinted.error().Message();
  EXPECT_EQ(hinted->Kind, "anthropic");
  EXPECT_FALSE(hinted->AuthHeader);
  EXPECT_TRUE(hinted->Ambiguous);
  EXPECT_EQ(hinted->Kinds, Names{"anthropic"});
  EXPECT_EQ(hinted->Efforts, (Names{"auto", "enabled", "disabled"}));
  EXPECT_EQ(hinted->Effort, "auto");
}

TEST(ProbeEndpoint, ClaudeModelsPickTheAnthropicShape) {
  HTTPTestServer server;
  server.SetHandler([](const Request&, ResponseWriter& w) {
    // All shapes answer and "/v1" gives no hint, so only the model names can decide. The leading
    // space and the capitals check that the names are compared trimmed and in any case.
    reply(w, 200, listing({" Claude-Sonnet-4-6", "CLAUDE-haiku-4-5"}));
  });
  auto r = ProbeEndpoint(Background(), server.URL() + "/v1", "k", nullptr, nullptr);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Kind, "anthropic");
  EXPECT_FALSE(r->AuthHeader);
}

TEST(ProbeEndpoint, OnlyTheBearerAnthropicShapeAnswers) {
  HTTPTestServer server;
  // One candidate per shape, so the queue answers the shapes in order.
  server.Enqueue(testing::Response::JSON(404, "{}"));
  server.Enqueue(testing::Response::JSON(401, "{}"));
  server.Enqueue(testing::Response::JSON(200, listing({"kimi-for-coding"})));
  auto r = ProbeEndpoint(Background(), server.URL() + "/v1", "k", nullptr, nullptr);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Kind, "anthropic");
  // Both Anthropic shapes report the kind "anthropic"; this flag alone tells the bearer one from
  // the x-api-key one.
  EXPECT_TRUE(r->AuthHeader);
  EXPECT_FALSE(r->Ambiguous);
  EXPECT_EQ(r->Kinds, Names{"anthropic"});
  EXPECT_EQ(keyHeader(server.Requests()[2]), "bearer");
}

TEST(ProbeEndpoint, RankedFailureReasons) {
  struct Case {
    std::string name;
    std::function<int(const Request&)> status;  // 0 answers with embedding models only
    std::string reason;
    std::optional<int64_t> statusParam;
  };
  // The address ends in "/api", so each shape tries "/api/models" and then "/api/v1/models"; the
  // first number answers the former and the second the latter.
  auto byPath = [](int models, int v1) {
    return [=](const Request& r) { return r.path.ends_with("/v1/models") ? v1 : models; };
  };
  // The bearer status answers the first and third shapes alike, since their key headers are the
  // same.
  auto byShape = [](int bearer, int xapi) {
    return [=](const Request& r) { return keyHeader(r) == "x-api-key" ? xapi : bearer; };
  };
  // The reason that ranks best wins over both URLs and shapes. When two failures share a reason,
  // as 404 and then 405 do, the status of the later URL is the one expected.
  const std::vector<Case> cases = {
      {"404 then 401", byPath(404, 401), "unauthorized", 401},
      {"404 then 405", byPath(404, 405), "path_not_found", 405},
      {"402 beats 401", byShape(401, 402), "payment_required", 402},
      {"no chat models beats everything", byShape(401, 0), "no_chat_models", std::nullopt},
      {"403", byPath(403, 403), "unauthorized", 403},
      {"429", byPath(429, 429), "rate_limited", 429},
      {"503 beats 404", byPath(503, 404), "upstream_error", 503},
      {"418", byPath(418, 418), "not_compatible", 418},
      {"not_compatible loses to path_not_found", byShape(404, 418), "path_not_found", 404},
  };
  // Every case gets its own server, so the request count at the end covers one probe only.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPTestServer server;
    auto status = c.status;
    server.SetHandler([status](const Request& r, ResponseWriter& w) {
      const int s = status(r);
      if (s == 0) return reply(w, 200, listing({"text-embedding-v4", "bge-reranker"}));
      reply(w, s, R"({"error":{"message":"nope"}})");
    });
    const std::string address = server.URL() + "/api";
    auto r = ProbeEndpoint(Background(), address, "k", nullptr, nullptr);
    const ProbeError& pe = probeError(r);
    EXPECT_EQ(pe.Reason, c.reason);
    EXPECT_EQ(param(pe, "status"), c.statusParam);
    if (c.reason == "no_chat_models") {
      EXPECT_EQ(param(pe, "count"), 2);
      EXPECT_EQ(r.error().Message(), "probe: no_chat_models: " + address + " lists 2 models, none of them chat models");
    } else {
      // Here the listing's error is wrapped, so the message ends with that cause; the
      // no_chat_models case has none and shows its detail text.
      EXPECT_TRUE(pe.err);
      EXPECT_EQ(r.error().Message(), "probe: " + c.reason + ": " + pe.err.Message());
      EXPECT_TRUE(r.error().Message().find("fetch models: status") != std::string::npos) << r.error().Message();
      // The listing's own typed error is reachable through the probe error.
      const auto* listing = As<provider::openai::modelFetchStatusError>(r.error());
      ASSERT_NE(listing, nullptr);
      EXPECT_EQ(std::optional<int64_t>(listing->status), c.statusParam);
    }
    // Three shapes, two candidates each, one pass; an answering shape stops at its first.
    EXPECT_EQ(server.Requests().size(), c.reason == "no_chat_models" ? 5u : 6u);
  }
}

TEST(ProbeEndpoint, UnreachableAndMissingKey) {
  std::string address;
  {
    // Leaving the scope stops the server, so the address keeps a port on which nothing listens. No
    // HTTP status ever arrives, hence no Params below.
    HTTPTestServer gone;
    address = gone.URL() + "/v1";
  }
  auto r = ProbeEndpoint(Background(), address, "k", nullptr, nullptr);
  const ProbeError& pe = probeError(r);
  EXPECT_EQ(pe.Reason, "unreachable");
  EXPECT_FALSE(pe.Params);
  EXPECT_TRUE(pe.Unwrap());

  // DeepSeek's host always needs a key: every shape fails before any request.
  auto keyless = ProbeEndpoint(Background(), "https://api.deepseek.com", " ", nullptr, nullptr);
  const ProbeError& k = probeError(keyless);
  // A failure before sending has no HTTP status either and is reported under the same reason as a
  // dead host.
  EXPECT_EQ(k.Reason, "unreachable");
  EXPECT_EQ(keyless.error().Message(),
            "probe: unreachable: fetch models: provider \"probe\" has no API key (set  in .env)");
}

TEST(ProbeEndpoint, DirectPassAfterTheProxiedOneFails) {
  HTTPTestServer server;
  server.SetHandler([](const Request& r, ResponseWriter& w) {
    if (keyHeader(r) == "x-api-key") return reply(w, 401, "{}");
    reply(w, 200, listing({"glm-5.2"}));
  });
  netclient::Client proxied(std::make_shared<DeadTransport>());
  netclient::Client direct = directClient();
  auto r = ProbeEndpoint(Background(), server.URL() + "/v1", "k", &proxied, &direct);
  ASSERT_TRUE(r) << r.error().Message();
  // Tells the caller that the result came from the client without proxy.
  EXPECT_TRUE(r->NoProxy);
  EXPECT_EQ(r->Kind, "openai");

  // Both passes fail: the proxied pass's reason is the one reported.
  HTTPTestServer refusing;
  // On its own this answer would give "unauthorized", so the "unreachable" expected below shows
  // that the order of the passes decides, not the rank of their reasons.
  refusing.SetHandler([](const Request&, ResponseWriter& w) { reply(w, 401, "{}"); });
  auto both = ProbeEndpoint(Background(), refusing.URL() + "/v1", "k", &proxied, &direct);
  EXPECT_EQ(probeError(both).Reason, "unreachable");
  // One request for each shape, because "/v1" has a single candidate; the proxied pass adds none.
  EXPECT_EQ(refusing.Requests().size(), 3u);  // the direct pass did run

  // Without a direct client there is one pass only.
  HTTPTestServer once;
  auto single = ProbeEndpoint(Background(), once.URL() + "/v1", "k", &proxied, nullptr);
  EXPECT_EQ(probeError(single).Reason, "unreachable");
  EXPECT_TRUE(once.Requests().empty());
}

}  // namespace
}  // namespace qm::config
