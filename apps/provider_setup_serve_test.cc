// The real `quillmot serve` on loopback, behind its token, in a home whose
// default model's provider has no key: the setup page, the key saved at the
// revision the page saw, the model activated and a turn sent with that key;
// and the settings routes this server was not granted.
#include <sys/stat.h>

#include "serve_fixture_test.h"

namespace qm::servetest {
namespace {

class ProviderSetupServe : public ServeFixture {
 protected:
  // The provider stands at a name only the proxy (the scripted server itself)
  // reaches, so the address is not a local one that needs no key.
  void SetUp() override {
    writeHome(fmt::format("[network]\nproxy_mode = \"custom\"\nproxy_url = \"{}\"\n\n", provider_.URL()),
              "api_key_env = \"SCRIPTED_SETUP_KEY\"\n");
    std::string cfg;
    {
      std::ifstream in(home_ / "config.toml");
      cfg.assign(std::istreambuf_iterator<char>(in), {});
    }
    const std::string local = provider_.OpenAIBaseURL();
    cfg.replace(cfg.find(local), local.size(), "http://models.scripted.test/v1");
    std::ofstream(home_ / "config.toml") << cfg;
    auth_ = "token";
    start();
    token_ = servedToken();
    ASSERT_FALSE(token_.empty());
  }
  nlohmann::json setupState() {
    auto r = get("/provider-setup");
    EXPECT_EQ(r.status, 200) << r.body;
    return nlohmann::json::parse(r.body, nullptr, false);
  }
};

TEST_F(ProviderSetupServe, APageAsksForTheKeyThenTheTurnUsesIt) {
  // The page is served before the token exchange, with its headers exactly.
  auto page = call(port_, "GET", "/");
  ASSERT_EQ(page.status, 200) << page.body;
  for (const std::string h : {"content-type: text/html; charset=utf-8", "cache-control: no-store",
                              "referrer-policy: no-referrer", "x-content-type-options: nosniff",
                              "content-security-policy: default-src 'self'; style-src 'unsafe-inline'; script-src "
                              "'unsafe-inline'; connect-src 'self'; img-src 'self'; form-action 'self'; "
                              "frame-ancestors 'none'"}) {
    EXPECT_NE(page.headers.find(h + "\r\n"), std::string::npos) << h << "\n" << page.headers;
  }
  EXPECT_NE(page.body.find("/provider-setup"), std::string::npos);
  EXPECT_EQ(page.body.find("__LANG__"), std::string::npos);
  EXPECT_EQ(call(port_, "GET", "/provider-setup").status, 401) << "the setup routes are behind the token";

  auto state = setupState();
  EXPECT_EQ(state, nlohmann::json::parse(R"({"required":true,"provider":"scripted","model":"scripted-model",)"
                                         R"("modelRef":"scripted/scripted-model","keyEnv":"SCRIPTED_SETUP_KEY"})"));

  // Refusals that change nothing.
  struct Case {
    std::string body;
    int status;
    std::string code;
  };
  const Case cases[] = {
      {nlohmann::json({{"apiKey", std::string(16385, 'k')}}).dump(), 400, "provider.key_too_large"},
      {R"({"apiKey":"a"}{"apiKey":"b"})", 400, "request.bad_body"},
      {R"({"key":"a"})", 400, "request.bad_body"},
      {R"({"apiKey":"   "})", 400, "provider.key_required"},
  };
  for (const auto& c : cases) {
    auto r = post("/provider-setup", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 40) << ": " << r.body;
    EXPECT_EQ(nlohmann::json::parse(r.body, nullptr, false).value("code", ""), c.code) << r.body;
  }
  EXPECT_FALSE(fs::exists(home_ / ".env"));

  // The key is tried on the provider's model listing before it is stored: one
  // the provider refuses is told so and never written.
  provider_.HTTP().Handle("GET", "/v1/models", [](const qm::testing::Request& req, qm::testing::ResponseWriter& w) {
    w.Header("Content-Type", "application/json");
    if (req.Header("Authorization") == "Bearer sk-wrong" || req.Header("x-api-key") == "sk-wrong") {
      w.Status(401);
      w.Body(R"({"error":{"message":"invalid api key"}})");
      return;
    }
    w.Status(200);
    w.Body(R"({"object":"list","data":[{"id":"scripted-model","object":"model","owned_by":"scripted"}]})");
  });
  auto wrong = post("/provider-setup", R"({"apiKey":"sk-wrong"})");
  EXPECT_EQ(wrong.status, 422) << wrong.body;
  const auto refusal = nlohmann::json::parse(wrong.body, nullptr, false);
  EXPECT_EQ(refusal.value("code", ""), "provider.key_unverified") << wrong.body;
  EXPECT_TRUE(refusal.value("error", "").starts_with("The key was not saved: scripted refused this key (")) << wrong.body;
  EXPECT_NE(refusal.value("error", "").find("Check the key and try again."), std::string::npos) << wrong.body;
  EXPECT_FALSE(fs::exists(home_ / ".env"));
  EXPECT_TRUE(setupState().value("required", false));

  // Another process writes the credential file after the page read it: the
  // write is refused and the state follows the new file.
  std::ofstream(home_ / ".env") << "OTHER_TOOL_TOKEN=x\n";
  auto raced = post("/provider-setup", R"({"apiKey":"sk-first"})");
  EXPECT_EQ(raced.status, 409) << raced.body;
  EXPECT_EQ(raced.body, R"({"code":"provider.setup_done","error":"provider setup is no longer required"})" "\n");
  EXPECT_TRUE(setupState().value("required", false));

  // A key of the full 16 KiB is taken; the model is switched to and the page goes.
  const std::string key = "sk-" + std::string(16381, 'z');
  auto saved = post("/provider-setup", nlohmann::json({{"apiKey", "  " + key + "\n"}}).dump());
  ASSERT_EQ(saved.status, 204) << saved.body;
  EXPECT_EQ(setupState(), nlohmann::json::parse(R"({"required":false})"));
  struct stat st {};
  ASSERT_EQ(::stat((home_ / ".env").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  std::ifstream env(home_ / ".env");
  std::string envText((std::istreambuf_iterator<char>(env)), {});
  EXPECT_NE(envText.find("OTHER_TOOL_TOKEN=x"), std::string::npos);
  EXPECT_NE(envText.find("SCRIPTED_SETUP_KEY=" + key), std::string::npos);
  std::ifstream cfgIn(home_ / "config.toml");
  std::string cfgText((std::istreambuf_iterator<char>(cfgIn)), {});
  EXPECT_EQ(cfgText.find(key), std::string::npos) << "no key in the configuration";
  std::ifstream logIn(tmp_.Path() / "serve.log");
  std::string logText((std::istreambuf_iterator<char>(logIn)), {});
  EXPECT_EQ(logText.find(key.substr(0, 40)), std::string::npos) << "no key in the log";

  auto front = get("/");
  EXPECT_EQ(front.status, 200);
  // The front end is back: the session page, with a policy of its own.
  EXPECT_EQ(front.headers.find("form-action 'self'; frame-ancestors 'none'\r\n"), std::string::npos)
      << "the front end is back\n" << front.headers;
  EXPECT_NE(front.headers.find("content-security-policy: default-src 'none'"), std::string::npos) << front.headers;
  EXPECT_NE(front.body.find("id=\"composer\""), std::string::npos) << "the front end is back";
  EXPECT_EQ(post("/provider-setup", R"({"apiKey":"sk-again"})").status, 409);

  // The turn goes through the proxy to the provider with the saved key.
  provider_.Enqueue(ScriptedTurn().Text("keyed answer").Usage(3, 2));
  auto sent = post("/submit", R"({"input":"hello"})");
  ASSERT_EQ(sent.status, 202) << sent.body;
  ASSERT_TRUE(eventually([&] {
    auto h = nlohmann::json::parse(get("/history").body, nullptr, false);
    return h.is_array() && !h.empty() && h.back().value("content", "") == "keyed answer";
  }));
  bool keyed = false;
  for (const auto& req : provider_.Requests()) {
    if (req.path == "/v1/chat/completions") keyed = req.Header("Authorization") == "Bearer " + key;
  }
  EXPECT_TRUE(keyed);
}

TEST_F(ProviderSetupServe, SettingsThisServerWasNotGrantedAreRefusedBeforeTheirBody) {
  struct Case {
    std::string method, path;
    std::string code, message;
    std::string grant, key;  // the refusal's params: the grant missing, the config.toml key to edit instead
  };
  const std::string providers = "provider editing is not enabled on this server";
  const std::string account = "account sign-in is not enabled for this server";
  const std::string roles = "[agent] planner_model, subagent_model, guardian_model, vision_model";
  const Case cases[] = {
      {"POST", "/providers", "provider.editing_disabled", providers, "providerEdit", "[[providers]]"},
      {"POST", "/providers/probe", "provider.editing_disabled", providers, "providerEdit", "[[providers]]"},
      {"POST", "/providers/remove", "provider.editing_disabled", providers, "providerEdit", "[[providers]]"},
      {"POST", "/providers/edit", "provider.editing_disabled", providers, "providerEdit", "[[providers]]"},
      {"POST", "/providers/websearch", "provider.editing_disabled", providers, "providerEdit", "[[providers]]"},
      {"POST", "/providers/thinking", "provider.editing_disabled", providers, "providerEdit", "[[providers]]"},
      {"POST", "/providers/check", "provider.editing_disabled", providers, "providerEdit", "[[providers]]"},
      {"POST", "/roles", "roles.editing_disabled", "role editing is not enabled on this server", "providerEdit", roles},
      {"POST", "/storage/move", "storage.moving_disabled", "moving data is not enabled on this server", "providerEdit",
       "[storage]"},
      {"GET", "/account", "account.signin_disabled", account, "accountAuth", ""},
      {"POST", "/account/login", "account.signin_disabled", account, "accountAuth", ""},
      {"POST", "/account/poll", "account.signin_disabled", account, "accountAuth", ""},
      {"POST", "/account/logout", "account.signin_disabled", account, "accountAuth", ""},
  };
  const std::string configFile = (home_ / "config.toml").string();
  for (const auto& c : cases) {
    nlohmann::ordered_json params = {{"grant", c.grant}};
    if (!c.key.empty()) params.update({{"file", configFile}, {"key", c.key}});
    const std::string want = nlohmann::ordered_json({{"code", c.code}, {"error", c.message}, {"params", params}}).dump() + "\n";
    // A malformed body, under the pane's own prefix too.
    for (const std::string prefix : {"", "/rt/r1"}) {
      auto r = call(port_, c.method, prefix + c.path, c.method == "POST" ? "{not json" : "", token_);
      EXPECT_EQ(r.status, 403) << prefix << c.path << ": " << r.body;
      EXPECT_EQ(r.body, want) << c.path;
    }
  }
  // The routes that need no grant answer.
  EXPECT_EQ(get("/providers").status, 200);
  EXPECT_EQ(get("/roles").status, 200);
  EXPECT_EQ(get("/network").status, 200);
}

}  // namespace
}  // namespace qm::servetest
