/*
 * Exercises the model listing and its header and truncation helpers, mostly through real requests
 * to a local HTTPTestServer. A server answers either from one fixed handler or from a queue of
 * responses taken in order, and it records the requests so that headers and paths can be checked
 * afterwards. Error tests compare message texts as well as types, so rewording a message in the
 * listing code breaks them.
 */
#include <gtest/gtest.h>

#include "provider/openai/openai.h"
#include "testing/http_server.h"

namespace qm::provider::openai {
namespace {

using testing::HTTPTestServer;
using testing::Response;

Result<std::vector<ListedModel>> Fetch(HTTPTestServer& s, std::string_view path, std::string_view key = "k",
                                       std::string_view form = "",
                                       const std::map<std::string, std::string>& headers = {}) {
  // The null client selects the shared default client, so these tests also cover its time-out
  // path.
  return FetchModelListing(Background(), s.URL() + std::string(path), key, headers, form, nullptr);
}

TEST(ModelListing, URLGainsModelsOnceAndModelsAreSortedAndCleaned) {
  HTTPTestServer s;
  // Each entry covers one rule: blanks around an id and an endpoint type, a blank id that is
  // dropped, endpoint types that are all blank, and an upper-case "ID" key beside an unknown
  // field. Three of the four entries survive.
  const std::string body = R"({"object":"list","data":[
    {"id":" zeta ","supported_endpoint_types":[" OpenAI ",""]},
    {"id":"   "},
    {"id":"alpha","supported_endpoint_types":["  "]},
    {"ID":"mid","extra":1}]})";
  s.SetHandler(Response::JSON(200, body));
  // All four spellings must reach the same path, which the loop over the recorded requests
  // confirms.
  for (std::string_view path : {"/v1", "/v1/", "/v1/models/", "/v1/models"}) {
    auto got = Fetch(s, path);
    ASSERT_TRUE(got) << path << ": " << got.error().Message();
    ASSERT_EQ(got->size(), 3u);
    EXPECT_EQ((*got)[0], (ListedModel{"alpha", std::nullopt}));
    EXPECT_EQ((*got)[1], (ListedModel{"mid", std::nullopt}));
    EXPECT_EQ((*got)[2], (ListedModel{"zeta", std::vector<std::string>{"openai"}}));
  }
  for (const auto& req : s.Requests()) {
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.path, "/v1/models");
    EXPECT_EQ(req.Header("Accept"), "application/json");
  }
}

TEST(ModelListing, BodyCapIsTwoMebibytes) {
  HTTPTestServer s;
  // A valid answer padded with blanks to exactly the cap, then one byte more.
  std::string exact = R"({"data":[{"id":"m"}]})";
  // Blanks after a JSON document are legal, so the padding changes the size without changing the
  // meaning.
  exact.resize(kModelListingMaxBytes, ' ');
  s.Enqueue(Response::JSON(200, exact));
  s.Enqueue(Response::JSON(200, exact + " "));
  auto ok = Fetch(s, "/v1");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->size(), 1u);
  auto big = Fetch(s, "/v1");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "fetch models: response too large (exceeds 2097152 bytes)");
  // An oversized answer carries no status error, so a caller probing several URLs does not take it
  // for a missing endpoint.
  EXPECT_FALSE(IsModelFetchEndpointMiss(big.error()));
}

// Only 404 and 405 count as a miss here; 401 and 500 mean the endpoint exists but refused or
// failed.
TEST(ModelListing, StatusErrorsAndMisses) {
  struct Case {
    int status;
    std::string body;
    bool miss;
    std::string message;
  };
  // With 600 characters the body passes the 512 limit, so the expected message ends in "...".
  const std::string long_body(600, 'x');
  const std::vector<Case> cases = {
      {404, "  not here  ", true, "fetch models: status 404: not here"},
      {405, "", true, "fetch models: status 405: "},
      {401, R"({"error":"bad key"})", false, R"(fetch models: status 401: {"error":"bad key"})"},
      {500, long_body, false, "fetch models: status 500: " + std::string(512, 'x') + "..."},
  };
  for (const Case& c : cases) {
    HTTPTestServer s;
    s.SetHandler(Response::Text(c.status, c.body));
    auto got = Fetch(s, "/v1");
    ASSERT_FALSE(got) << c.status;
    EXPECT_EQ(got.error().Message(), c.message);
    EXPECT_EQ(IsModelFetchEndpointMiss(got.error()), c.miss) << c.status;
    // Wrapping adds context to the message but must not hide the typed error inside.
    EXPECT_EQ(IsModelFetchEndpointMiss(Wrap(got.error(), "probe")), c.miss) << "wrapped " << c.status;
    ASSERT_NE(As<modelFetchStatusError>(got.error()), nullptr);
    EXPECT_EQ(As<modelFetchStatusError>(got.error())->status, c.status);
  }
  // The text looks like a 404 but no modelFetchStatusError is inside, which shows that the type
  // decides and not the wording.
  EXPECT_FALSE(IsModelFetchEndpointMiss(Error::New("fetch models: status 404: x")));
}

TEST(ModelListing, KeyHeaderForms) {
  struct Case {
    std::string base;  // appended to the server URL; a MiMo host cannot be reached, so the form is seen on loopback
    std::string form;
    std::string key;
    std::string authorization;
    std::string x_api_key;
  };
  const std::vector<Case> cases = {
      {"/v1", "", " sk ", "Bearer sk", ""},
      {"/v1", "bearer", "sk", "Bearer sk", ""},
      {"/v1", "x-api-key", "sk", "", "sk"},
      {"/v1", "Bearer", "sk", "Bearer sk", ""},  // forms are exact: an unknown one falls back
      {"/v1", "", "   ", "", ""},
  };
  for (const Case& c : cases) {
    HTTPTestServer s;
    s.SetHandler(Response::JSON(200, R"({"data":[]})"));
    // The custom Authorization and the lower-case "accept" must both be dropped. For the blank key
    // this also proves that no Authorization header gets in through the custom map.
    auto got = Fetch(s, c.base, c.key, c.form, {{"X-Trace", " t1 "}, {"Authorization", "evil"}, {"accept", "x"}});
    ASSERT_TRUE(got) << got.error().Message();
    auto reqs = s.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Header("Authorization"), c.authorization) << c.form;
    EXPECT_EQ(reqs[0].Header("x-api-key"), c.x_api_key) << c.form;
    EXPECT_EQ(reqs[0].Header("X-Trace"), "t1");
    EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  }
}

TEST(ModelListing, APIKeyHeaderOnMiMoAndElsewhere) {
  netclient::Header mimo;
  // Calls the helper directly, since the choice depends on the URL alone and needs no connection.
  applyAPIKeyHeader(mimo, " k ", "https://api.xiaomimimo.com/v1");
  EXPECT_EQ(mimo.Get("api-key"), "k");
  EXPECT_FALSE(mimo.Has("Authorization"));
  netclient::Header other;
  applyAPIKeyHeader(other, "k", "https://api.example.com/v1");
  EXPECT_EQ(other.Get("Authorization"), "Bearer k");
}

TEST(ModelListing, DecodeAndTransportFailures) {
  HTTPTestServer s;
  // Two kinds of bad answer, taken in this order: text that is not JSON, then valid JSON whose
  // "data" is an object instead of an array.
  s.Enqueue(Response::JSON(200, "{not json"));
  s.Enqueue(Response::JSON(200, R"({"data":{"id":"x"}})"));
  auto bad = Fetch(s, "/v1");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("fetch models: decode response: ")) << bad.error().Message();
  auto wrong = Fetch(s, "/v1");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Message().starts_with("fetch models: decode response: ")) << wrong.error().Message();

  // The address is saved before Stop, so the last fetch goes to a port where the server no longer
  // listens.
  std::string dead = s.URL();
  s.Stop();
  auto down = FetchModelListing(Background(), dead + "/v1", "", {}, "", nullptr);
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().Message().starts_with("fetch models: request failed: ")) << down.error().Message();
}

TEST(ModelListing, TruncateCountsCharacters) {
  EXPECT_EQ(truncateFetchBody("  ok  "), "ok");
  std::string runes;
  // Each of these characters takes two bytes, so 513 of them are 1026 bytes. A limit counted in
  // bytes would cut after 256.
  for (int i = 0; i < 513; ++i) runes += "\u00e9";
  std::string want;
  for (int i = 0; i < 512; ++i) want += "\u00e9";
  EXPECT_EQ(truncateFetchBody(runes), want + "...");
  // Exactly 512 characters is the boundary and gets no "...".
  EXPECT_EQ(truncateFetchBody(std::string(512, 'a')), std::string(512, 'a'));
}

}  // namespace
}  // namespace qm::provider::openai
