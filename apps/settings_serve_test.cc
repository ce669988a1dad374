// The settings routes of a pane the desktop's way (every grant given and the
// provider setup enabled), assembled in this process behind the token on a
// 127.0.0.1 listener: providers, their edits and the model list, role
// models, the network page with its diagnosis through Debian's tinyproxy,
// and the identity service's sign-in against a scripted service.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <regex>

#include "config/load.h"
#include "extension_sidecar/sidecar_fixture_test.h"
#include "inprocess_serve_test.h"
#include "platform/env.h"
#include "serve_fixture_test.h"
#include "testing/http_server.h"

namespace qm::servetest {
namespace {

using nlohmann::json;

constexpr std::string_view kToken = "settings-test-token";

// Fixture shared by the tests below. SetUp lays down a git workspace and a home with two
// providers, then opens a pane on them; the tests drive its routes over HTTP and read the home's
// files back to see what a route wrote.
class SettingsServe : public InProcessServe {
 protected:
  // The order matters: the home, its config, the token and the grants are in place before
  // beforeOpen() runs, and openPane() comes last so that the pane is built from all of them.
  void SetUp() override {
    ws_ = dir() / "ws";
    fs::create_directories(ws_);
    // A fatal assertion in SetUp keeps the test body from running, so no test goes on without a
    // repository.
    ASSERT_EQ(std::system(("git init -q " + ws_.string()).c_str()), 0);
    fs::create_directories(quillmotHome());
    writeConfig("");
    token_ = std::string(kToken);
    grant_ = [](const serve::ServerPtr& s) {
      s->AllowWorkspaceSwitch();
      s->AllowAccountAuth();
      s->AllowProviderEdit();
      s->EnableProviderSetup();
    };
    // Called from SetUp and not from a constructor, so a derived fixture's override runs, and its
    // own members are already built by then.
    beforeOpen();
    openPane(ws_, nullptr);
  }
  // What a test adds to the home before the pane is built.
  virtual void beforeOpen() {}
  // The scripted provider in use and a second one; proxies off, so probes go direct.
  void writeConfig(const std::string& extra) {
    // The doubled braces are fmt escapes for the literal braces of the price table. The extra text
    // lands right after the spare block, so keys without a table header of their own would belong
    // to that provider. The temporary stream closes at the end of the statement, so the file is
    // complete before anything reads it.
    std::ofstream(quillmotHome() / "config.toml") << fmt::format(
        "default_model = \"scripted/scripted-model\"\n\n[network]\nproxy_mode = \"off\"\n\n"
        "[[providers]]\nname = \"scripted\"\nkind = \"openai\"\nbase_url = \"{}\"\nmodel = \"scripted-model\"\n"
        "api_key_env = \"SCRIPTED_KEY\"\ncontext_window = 64000\nprice = {{ input = 1.5, output = 6, currency = "
        "\"USD\" }}\n\n"
        "[[providers]]\nname = \"spare\"\nkind = \"anthropic\"\nbase_url = \"{}\"\nmodels = [\"s1\", \"s2\"]\n{}",
        provider_.OpenAIBaseURL(), spare_.AnthropicBaseURL(), extra);
  }
  // Reads the file afresh at each call, which is what lets a test compare its bytes before and
  // after a request. A file that cannot be opened reads as an empty string.
  std::string userFile() {
    std::ifstream in(quillmotHome() / "config.toml");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  // Parses without exceptions: a body that is not JSON becomes a discarded value, which then fails
  // the caller's comparison. The HTTP status is not looked at.
  json getJSON(const std::string& path) { return json::parse(get(path).body, nullptr, false); }
  // The pointer reaches into the list passed in. Callers that pass a fresh getJSON() result must
  // use or copy it within the same expression, since the list dies at its end. An unlisted name
  // gives nullptr, and because the result is const, reading a key with [] requires that the key is
  // there.
  const json* provider(const json& list, const std::string& name) {
    for (const auto& p : list) {
      if (p.value("name", "") == name) return &p;
    }
    return nullptr;
  }
  // Gives "" for a JSON object without a code. value() throws on anything that is not an object,
  // so a plain-text answer, such as the denied sign-in's 502, has to be compared by its body
  // instead.
  static std::string code(const Reply& r) { return json::parse(r.body, nullptr, false).value("code", ""); }

  fs::path ws_;
  // provider_ backs the model in use. spare_ serves the "spare" entry in its Anthropic form and,
  // in its OpenAI form, the providers and probes that tests point at it.
  ScriptedProviderServer provider_, spare_;
};

// The steps build on each other: "added" and "2fast" are created first, "added" is checked later,
// and "2fast" is the one removed at the end.
TEST_F(SettingsServe, ProvidersAreListedAddedProbedAndRemoved) {
  auto list = getJSON("/providers");
  ASSERT_EQ(list.size(), 2u) << list.dump();
  // Compared as a whole object, so a field that appears, vanishes or changes type fails here.
  // keyEnv names a variable while hasKey is false: naming one does not count as having a key.
  EXPECT_EQ(list[0], json::parse(fmt::format(
                         R"({{"name":"scripted","kind":"openai","baseUrl":"{}","models":["scripted-model"],)"
                         R"("visionModels":[],"canSetVision":true,"visionSettable":["scripted-model"],)"
                         R"("canWebSearch":false,"webSearch":false,"canSetThinking":true,"sendsThinking":true,)"
                         R"("default":"scripted-model","hasKey":false,"keyEnv":"SCRIPTED_KEY","inUse":true,)"
                         R"("preset":false,"contextWindow":64000}})",
                         provider_.OpenAIBaseURL())));
  // The config gives this provider a model list and no default, and the first model of the list
  // stands in for it.
  EXPECT_EQ((*provider(list, "spare"))["default"], "s1");
  EXPECT_EQ((*provider(list, "spare"))["inUse"], false);
  EXPECT_EQ(getJSON("/providers/protocols").size(), 3u);

  // Added: the kind normalised, the key stored under the provider's own variable, never in the file.
  auto added = post("/providers", {{"name", "added"}, {"kind", " OpenAI "}, {"baseUrl", spare_.OpenAIBaseURL()},
                                   {"apiKey", "sk-added"}, {"models", {" m1 ", "", "m2"}}, {"default", "m2"}});
  ASSERT_EQ(added.status, 200) << added.body;
  // The model names come back trimmed and without the blank one: " m1 ", "", "m2" turns into m1
  // and m2. The answer only says which key is used and does not repeat it.
  EXPECT_EQ(json::parse(added.body), json::parse(R"({"name":"added","models":["m1","m2"],"key":"uses its own key"})"));
  // The pattern tolerates padding before the equals signs but wants kind on the line right after
  // name.
  EXPECT_TRUE(std::regex_search(userFile(), std::regex("name *= \"added\"\nkind *= \"openai\"\n"))) << userFile();
  EXPECT_EQ(userFile().find("sk-added"), std::string::npos);
  // The block's comments speak of its own vendor, not of another's defaults.
  EXPECT_EQ(userFile().find("DeepSeek"), std::string::npos) << userFile();
  EXPECT_TRUE((*provider(getJSON("/providers"), "added"))["hasKey"]);
  EXPECT_EQ((*provider(getJSON("/providers"), "added"))["keyEnv"], "ADDED_API_KEY");
  // A name that begins with a digit still gets a variable the store takes.
  auto digit = post("/providers", {{"name", "2fast"}, {"kind", "openai"}, {"baseUrl", "http://127.0.0.1:9/v1"},
                                   {"apiKey", "sk-2"}, {"models", {"m"}}});
  ASSERT_EQ(digit.status, 200) << digit.body;
  // The variable is the upper-cased name plus _API_KEY, as with ADDED_API_KEY above; here an
  // underscore goes in front because "2FAST_API_KEY" would start with a digit.
  EXPECT_EQ((*provider(getJSON("/providers"), "2fast"))["keyEnv"], "_2FAST_API_KEY");

  // A null params means the row does not check the answer's params at all.
  struct Case {
    json body;
    int status;
    std::string code;
    json params;
  };
  // Each row breaks one rule: a name of 65 characters, a default outside the chosen models, a
  // field the route does not know. The first two are well-formed bodies with bad values and get
  // 422; the unknown field makes the body itself bad and gets 400. In these initialisers a braced
  // list becomes an object only if every element is a pair that starts with a string, so {"m"} is
  // an array and {{"model", "m2"}} an object.
  const Case refusals[] = {
      {{{"name", std::string(65, 'n')}, {"kind", "openai"}, {"baseUrl", "http://h"}, {"models", {"m"}}},
       422,
       "provider.name_invalid",
       nullptr},
      {{{"name", "p"}, {"kind", "openai"}, {"baseUrl", "http://h"}, {"models", {"m1"}}, {"default", "m2"}},
       422,
       "provider.default_not_selected",
       {{"model", "m2"}}},
      {{{"name", "p"}, {"kind", "openai"}, {"baseUrl", "http://h"}, {"models", {"m"}}, {"colour", "red"}},
       400,
       "request.bad_body",
       nullptr},
  };
  for (const auto& c : refusals) {
    auto r = post("/providers", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    auto answer = json::parse(r.body, nullptr, false);
    EXPECT_EQ(answer.value("code", ""), c.code) << r.body;
    if (!c.params.is_null()) {
      EXPECT_EQ(answer["params"], c.params);
    }
  }

  // Probes of the scripted server, one listing answer each.
  struct Probe {
    // listing is the status the scripted server gives its model listing, status the one the probe
    // route should answer with; an empty code marks the row that succeeds.
    std::vector<std::string> models;
    int listing;
    int status;
    std::string code;
  };
  // The 429, 402 and 401 of the listing keep their status and gain a code. Embedding models are
  // left out of the result: the first row lists two models and yields only gpt-x, and the last has
  // nothing left after that, so a listing that answered 200 ends as a 422.
  const Probe probes[] = {
      {{"gpt-x", "text-embedding-3-small"}, 200, 200, ""},
      {{"gpt-x"}, 429, 429, "provider.probe.rate_limited"},
      {{"gpt-x"}, 402, 402, "provider.probe.payment_required"},
      {{"gpt-x"}, 401, 401, "provider.probe.unauthorized"},
      {{"text-embedding-3-small"}, 200, 422, "provider.probe.no_chat_models"},
  };
  for (const auto& p : probes) {
    // Replaces the listing set by the previous row, so it has to come before the post.
    spare_.ServeModels(p.models, p.listing);
    auto r = post("/providers/probe", {{"baseUrl", spare_.OpenAIBaseURL()}, {"apiKey", "sk-probe"}});
    EXPECT_EQ(r.status, p.status) << p.listing << ": " << r.body;
    if (p.code.empty()) {
      auto answer = json::parse(r.body, nullptr, false);
      EXPECT_EQ(answer["models"], json::array({"gpt-x"})) << r.body;
      EXPECT_EQ(answer["default"], "gpt-x");
      EXPECT_TRUE(answer.contains("kinds") && answer.contains("noProxy") && answer.contains("efforts"));
    } else {
      EXPECT_EQ(code(r), p.code) << r.body;
    }
  }
  EXPECT_EQ(code(post("/providers/probe", {{"baseUrl", ""}})), "provider.probe.address_missing");
  auto probeEmpty = post("/providers/probe", {{"baseUrl", ""}});
  EXPECT_EQ(probeEmpty.status, 400);

  // A check reports in a 200 answer; an unknown name is 404.
  spare_.ServeModels({"s1"}, 200);
  // "added" points at spare_, whose listing the last probe row had left with an embedding model
  // only; that is why a new listing is served just before this check.
  auto checked = json::parse(post("/providers/check", {{"name", "added"}}).body, nullptr, false);
  EXPECT_EQ(checked.value("ok", false), true) << checked.dump();
  EXPECT_EQ(checked.value("matches", false), true);
  EXPECT_EQ(code(post("/providers/check", {{"name", "nobody"}})), "request.not_found");

  // The provider in use stays; another goes.
  const std::string before = userFile();
  // default_model names scripted/scripted-model, which is what makes this provider the one in use.
  // The refusal is a 409 and must leave the file byte for byte as it was.
  auto inUse = post("/providers/remove", {{"name", "scripted"}});
  EXPECT_EQ(inUse.status, 409);
  EXPECT_EQ(code(inUse), "provider.model_in_use");
  EXPECT_EQ(userFile(), before) << "nothing changed";
  EXPECT_EQ(post("/providers/remove", {{"name", "2fast"}}).status, 204);
  EXPECT_EQ(provider(getJSON("/providers"), "2fast"), nullptr);
}

TEST_F(SettingsServe, EditsRolesAndTheModelList) {
  struct Case {
    json body;
    int status;
    std::string code;
    json params;
  };
  // The path parameter tells where the null sits: object keys are joined with dots and array
  // positions stand in brackets, counted from 0. So {"a":{"b":null}} gives a.b and {"a":[1,null]}
  // gives a[1]. The row with the model " " shows that names are trimmed before the list is tested
  // for being empty.
  const Case cases[] = {
      {{{"name", "spare"}, {"models", {"s1"}}, {"extraBody", {{"a", {{"b", nullptr}}}}}},
       400,
       "provider.extra_body_null",
       {{"path", "a.b"}}},
      {{{"name", "spare"}, {"models", {"s1"}}, {"extraBody", {{"a", {1, nullptr}}}}},
       400,
       "provider.extra_body_null",
       {{"path", "a[1]"}}},
      {{{"name", "spare"}, {"models", {"s1"}}, {"reasoningProtocol", "fast"}},
       400,
       "provider.bad_reasoning_protocol",
       {{"protocol", "fast"}}},
      {{{"name", "spare"}, {"models", {"s1"}}, {"contextWindow", -1}}, 400, "provider.bad_context_window", nullptr},
      {{{"name", "spare"}, {"models", {" "}}}, 400, "provider.no_models_picked", nullptr},
      {{{"name", "nobody"}, {"models", {"s1"}}}, 404, "request.not_found", {{"kind", "provider"}, {"name", "nobody"}}},
  };
  // Taken once before the loop and compared after it, so a write by any of the six refused edits
  // would show.
  const std::string before = userFile();
  for (const auto& c : cases) {
    auto r = post("/providers/edit", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump() << ": " << r.body;
    auto answer = json::parse(r.body, nullptr, false);
    EXPECT_EQ(answer.value("code", ""), c.code) << r.body;
    if (!c.params.is_null()) {
      EXPECT_EQ(answer["params"], c.params) << r.body;
    }
  }
  EXPECT_EQ(userFile(), before) << "a refused edit writes nothing";

  // Reasoning protocols are stored in their one form.
  const std::pair<std::string, std::string> protocols[] = {{"AUTO", ""}, {"Kimi-K3", "kimi-k3"}};
  // "AUTO" reads back as no protocol at all, and "Kimi-K3" in lower case. value() with a default
  // accepts the field both as empty and as absent.
  for (const auto& [sent, stored] : protocols) {
    auto r = post("/providers/edit", {{"name", "spare"},
                                      {"models", {" s1 ", "s1", "", "s2"}},
                                      {"reasoningProtocol", sent},
                                      {"headers", {{" X-A ", " 1 "}, {"X-B", " "}}},
                                      {"extraBody", {{"a", {{"b", 1}}}}}});
    ASSERT_EQ(r.status, 204) << r.body;
    auto spare = *provider(getJSON("/providers"), "spare");
    EXPECT_EQ(spare.value("reasoningProtocol", ""), stored) << sent;
    // Names are trimmed first, then blanks and repeats go: " s1 ", "s1", "", "s2" leaves s1 and s2
    // in their order.
    EXPECT_EQ(spare["models"], json::array({"s1", "s2"}));
    // Header names and values are trimmed too, and X-B disappears because its value is blank.
    EXPECT_EQ(spare["headers"], json::parse(R"({"X-A":"1"})"));
    EXPECT_EQ(spare["extraBody"], json::parse(R"({"a":{"b":1}})"));
  }

  // Web search needs a wire of its own; thinking parameters one that sends them.
  auto noWire = post("/providers/websearch", {{"name", "scripted"}, {"on", true}});
  EXPECT_EQ(noWire.status, 400);
  EXPECT_EQ(code(noWire), "provider.no_websearch_wire");
  EXPECT_EQ(post("/providers/websearch", {{"name", "spare"}, {"on", true}}).status, 204);
  EXPECT_TRUE((*provider(getJSON("/providers"), "spare"))["webSearch"]);
  EXPECT_EQ(code(post("/providers/thinking", {{"name", "spare"}, {"on", false}})), "provider.no_thinking_param");
  EXPECT_EQ(post("/providers/thinking", {{"name", "scripted"}, {"on", false}}).status, 204);
  EXPECT_FALSE((*provider(getJSON("/providers"), "scripted"))["sendsThinking"]);

  // The model list carries each model's capabilities.
  auto models = getJSON("/models")["models"];
  // Stays null if no entry carries the reference, and the value() calls below would then throw and
  // fail the test.
  json scripted;
  for (const auto& m : models) {
    if (m.value("ref", "") == "scripted/scripted-model") scripted = m;
  }
  // The vendor shown is the host of the provider's base URL, without the port.
  EXPECT_EQ(scripted.value("vendor", ""), "127.0.0.1") << models.dump();
  EXPECT_EQ(scripted.value("keyEnv", ""), "SCRIPTED_KEY");
  EXPECT_EQ(scripted.value("contextWindow", 0), 64000);
  // The currency as the file writes it: the saves above kept its code.
  EXPECT_EQ(scripted["price"], json::parse(R"({"input":1.5,"output":6,"currency":"USD"})"));

  // A role change is saved and the pane rebuilt in place.
  EXPECT_EQ(getJSON("/roles"), json::parse(R"({"guardian":"","planner":"","subagent":"","vision":""})"));
  // Role names are matched by case, so "Planner" is unknown, while the " planner " sent further
  // down is trimmed and accepted. The body is compared as text, which also fixes the key order and
  // the closing newline.
  auto unknown = post("/roles", {{"role", "Planner"}, {"ref", "spare/s1"}});
  EXPECT_EQ(unknown.body, R"({"code":"roles.unknown","error":"no such role","params":{"role":"Planner"}})" "\n");
  EXPECT_EQ(code(post("/roles", {{"role", "planner"}, {"ref", "nowhere/x"}})), "roles.model_unknown");
  // The Server is held across the change and only its ctl() is expected to differ: the rebuild
  // swaps the controller inside the same pane.
  auto pane = hub_->localRuntimes().front()->Server;
  auto was = pane->ctl();
  // The extra field is let through here, unlike the unknown field that makes adding a provider
  // fail.
  auto set = post("/roles", {{"role", " planner "}, {"ref", "spare/s2"}, {"extra", 1}});
  ASSERT_EQ(set.status, 204) << set.body;
  EXPECT_NE(pane->ctl(), was) << "rebuilt";
  // The planner role has its own model; the pane's main model must come through the rebuild
  // unchanged.
  EXPECT_EQ(pane->ctl()->Queries().ModelRef(), "scripted/scripted-model");
  EXPECT_EQ(getJSON("/roles")["planner"], "spare/s2");
  EXPECT_NE(userFile().find("planner_model = \"spare/s2\""), std::string::npos) << userFile();
  // Well-formed JSON with a role of 9000 characters. The answer is request.bad_body and not
  // roles.unknown, so the body is turned down before the role is looked up.
  EXPECT_EQ(code(post("/roles", "{\"role\":\"" + std::string(9000, 'p') + "\"}")), "request.bad_body");
}

// A pane whose runtime runs an extension (the scripted sidecar) that serves
// the model "plugin/p/fast/m1".
class SettingsServeExtensionModels : public SettingsServe {
 protected:
  // The sidecar has to be registered before the pane opens, as its runtime is what serves the
  // model.
  void beforeOpen() override {
    using extension::sidecar::testfixture::Declaration;
    // One catalog is used twice, in the declaration and as the answer to
    // extension/provider/catalog, so the two cannot disagree.
    const json served = json::array({{{"ref", "plugin/p/fast/m1"}, {"model", "m1"}}});
    sidecars_.Add({.name = "p",
                   .runtime = {{"capabilities", {"providers"}}},
                   .script = {{"declaration", Declaration({{"providers", served}})},
                              {"answers", {{"extension/provider/catalog", {{"providers", served}}}}}}});
  }
  // Built together with the fixture, before SetUp has created the home directory, so
  // quillmotHome() must already be able to name the path at that point.
  extension::sidecar::testfixture::SidecarHome sidecars_{quillmotHome()};
};

// A role may take a model that only an extension serves: the route checks the
// reference against the runtime's provider catalog.
TEST_F(SettingsServeExtensionModels, ARoleTakesAModelAnExtensionServes) {
  // The blanks around the reference are trimmed: the role and the file below hold it without them.
  auto set = post("/roles", {{"role", "subagent"}, {"ref", " plugin/p/fast/m1 "}});
  ASSERT_EQ(set.status, 204) << set.body;
  EXPECT_EQ(getJSON("/roles")["subagent"], "plugin/p/fast/m1");
  EXPECT_NE(userFile().find("subagent_model = \"plugin/p/fast/m1\""), std::string::npos) << userFile();

  // A model the extension does not serve is no more selectable than one nobody configured.
  const std::string before = userFile();
  // Differs from the served reference only in its last part, so a check that stopped at the
  // extension or provider would wrongly accept it.
  auto other = post("/roles", {{"role", "planner"}, {"ref", "plugin/p/fast/m9"}});
  EXPECT_EQ(other.status, 400) << other.body;
  EXPECT_EQ(other.body, R"({"code":"roles.model_unknown","error":"no configured model matches that reference",)"
                        R"("params":{"model":"plugin/p/fast/m9"}})" "\n");
  EXPECT_EQ(userFile(), before);
  // The refused change must not show in the running pane either, not just in the file.
  EXPECT_EQ(getJSON("/roles")["planner"], "");
}

// A provider added without a key takes another provider's key only at the
// same address (scheme, host and port), and the answer says whose; another
// service on the same host gets none.
TEST_F(SettingsServe, AnAddedProviderReusesAKeyOnlyAtTheSameAddress) {
  const std::string before = userFile();
  // Both scripted servers run on this machine and differ by port, so this provider shares a host
  // with "scripted" but not an address. It still gets a variable named after itself, ready for a
  // key to be set later.
  auto elsewhere = post("/providers", {{"name", "elsewhere"}, {"kind", "openai"}, {"baseUrl", spare_.OpenAIBaseURL()},
                                       {"models", {"m"}}});
  ASSERT_EQ(elsewhere.status, 200) << elsewhere.body;
  EXPECT_EQ(json::parse(elsewhere.body).value("key", ""), "has no key");
  EXPECT_EQ((*provider(getJSON("/providers"), "elsewhere"))["keyEnv"], "ELSEWHERE_API_KEY");
  // The added slash shows that the URLs are not compared as plain text: scheme, host and port
  // agree, and that is enough.
  auto twin = post("/providers", {{"name", "twin"}, {"kind", "openai"}, {"baseUrl", provider_.OpenAIBaseURL() + "/"},
                                  {"models", {"m"}}});
  ASSERT_EQ(twin.status, 200) << twin.body;
  EXPECT_EQ(json::parse(twin.body).value("key", ""), "uses the key of scripted");
  // Sharing works by pointing at the same variable, not by copying a key. The config names
  // SCRIPTED_KEY but nothing in this test gives it a value.
  EXPECT_EQ((*provider(getJSON("/providers"), "twin"))["keyEnv"], "SCRIPTED_KEY");
  // Both entries end the file; what it held before stays as it was.
  EXPECT_TRUE(userFile().starts_with(before)) << userFile();
}

TEST_F(SettingsServe, NetworkSettingsKeepThePasswordToThemselves) {
  // The base request without a password; the variants below are copies, so each differs from it
  // only in the field it sets.
  json proxy = {{"mode", "custom"}, {"type", "http"}, {"server", "127.0.0.1"}, {"port", 3128}, {"username", "u"}};
  auto withPassword = proxy;
  withPassword["password"] = "pw-secret";
  auto saved = post("/network", withPassword);
  ASSERT_EQ(saved.status, 200) << saved.body;
  auto view = json::parse(saved.body);
  EXPECT_EQ(view.value("hasPassword", false), true) << saved.body;
  EXPECT_FALSE(view.contains("password"));
  EXPECT_EQ(saved.body.find("pw-secret"), std::string::npos);
  EXPECT_EQ(userFile().find("pw-secret"), std::string::npos) << "only the credential file holds it";
  auto blank = proxy;
  blank["password"] = "   ";
  EXPECT_EQ(json::parse(post("/network", blank).body).value("hasPassword", false), true) << "a blank keeps it";
  EXPECT_EQ(json::parse(post("/network", proxy).body).value("hasPassword", false), true) << "an absent one too";
  // clearPassword wins over a password sent in the same request.
  auto cleared = proxy;
  cleared["clearPassword"] = true;
  cleared["password"] = "ignored";
  // Without a password the field is left out of the answer, not sent as false, hence the test for
  // its presence.
  EXPECT_FALSE(json::parse(post("/network", cleared).body).contains("hasPassword"));

  // An unbuildable proxy is refused and the former settings stay.
  const json before = getJSON("/network");
  // The ftp scheme is what makes this proxy unusable. The settings compared afterwards are the
  // custom proxy with its password cleared.
  auto rejected = post("/network", {{"mode", "custom"}, {"url", "ftp://127.0.0.1:1"}});
  EXPECT_EQ(rejected.status, 400) << rejected.body;
  EXPECT_EQ(code(rejected), "network.rejected");
  EXPECT_EQ(getJSON("/network"), before);
  // A mode of the wrong type fails while the body is read, so it gets the general code and not
  // network.rejected.
  EXPECT_EQ(code(post("/network", "{\"mode\":1}")), "request.bad_body");
}

TEST_F(SettingsServe, DiagnosisGoesThroughTinyproxy) {
  if (access("/usr/bin/tinyproxy", X_OK) != 0) GTEST_SKIP() << "needs tinyproxy (scripts/deps-test)";
  int port = 0;
  {
    // Finds a free port for tinyproxy: the zeroed address leaves sin_port at 0, so bind has the
    // kernel choose, and getsockname tells which it was. The socket is closed again so that the
    // proxy can bind the port itself.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::close(fd);
  }
  // The provider stands at a name only the proxy can reach: tinyproxy hands
  // every request to its upstream, the scripted server, which serves it.
  const std::string conf = (dir() / "tinyproxy.conf").string();
  std::ofstream(conf) << "Port " << port << "\nListen 127.0.0.1\nTimeout 15\nAllow 127.0.0.1\nMaxClients 4\n"
                      << "LogLevel Critical\nUpstream http 127.0.0.1:" << provider_.HTTP().Port() << "\n";
  // -d keeps tinyproxy in the foreground, so the spawned pid is the proxy itself and the signal
  // sent at the end reaches it.
  const char* argv[] = {"tinyproxy", "-d", "-c", conf.c_str(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, "/usr/bin/tinyproxy", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  // Stops and reaps the proxy on every way out of the test, including a fatal assertion further
  // down. It is created only after the spawn has succeeded, because kill() with a pid of 0 would
  // signal the test's own process group.
  struct stopProxy {
    pid_t pid;
    ~stopProxy() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } stop{pid};
  std::string cfg = userFile();
  const std::string local = provider_.OpenAIBaseURL();
  // Replaces the first match, the address of "scripted"; the spare provider keeps its own. The
  // address must be found, since replace() throws on npos.
  cfg.replace(cfg.find(local), local.size(), "http://models.scripted.test/v1");
  // Has to come before the /network post: cfg was read earlier, and writing it afterwards would
  // undo what the post saved in the file.
  std::ofstream(quillmotHome() / "config.toml") << cfg;
  std::ofstream(quillmotHome() / ".env") << "SCRIPTED_KEY=diag-key\n";
  ASSERT_EQ(post("/network", {{"mode", "custom"}, {"url", fmt::format("http://127.0.0.1:{}", port)}}).status, 200);
  provider_.ServeModels({"scripted-model"});
  json probes;
  // posix_spawn returns before tinyproxy listens, so the diagnosis is repeated, for at most 20
  // seconds, until its last probe succeeds. probes is captured by reference and keeps the latest
  // answer for the checks below.
  ASSERT_TRUE(eventually([&] {
    probes = json::parse(post("/network/diagnose", json::object()).body, nullptr, false)["probes"];
    return probes.is_array() && !probes.empty() && probes.back().value("ok", false);
  }, std::chrono::seconds(20))) << probes.dump();
  EXPECT_NE(probes[0].value("detail", "").find(fmt::format("127.0.0.1:{}", port)), std::string::npos)
      << "through the proxy: " << probes.dump();
  bool keyed = false;
  // The key from .env appears in the Authorization header of at least one request the scripted
  // server recorded.
  for (const auto& req : provider_.Requests()) keyed = keyed || req.Header("Authorization") == "Bearer diag-key";
  EXPECT_TRUE(keyed) << "the key probe reached the provider through tinyproxy";
  // The wait above looked only at the last probe; here each one has to have succeeded.
  for (const auto& p : probes) EXPECT_TRUE(p.value("ok", false)) << p.dump();
}

TEST_F(SettingsServe, SignInThroughTheIdentityService) {
  testing::HTTPTestServer ids;
  // The pane is already open at this point, so the account routes have to pick up this address
  // when they are used, not when the pane is built.
  env().Set("QUILLMOT_ACCOUNTS_URL", ids.URL());
  // Scripts one answer of the identity service. Calling it again for the same method and path
  // replaces the earlier answer, which is how the poll goes from slow_down to denied to complete.
  // Status and body are captured by value because the handler outlives the call.
  auto answer = [&ids](std::string method, std::string path, int status, std::string body) {
    ids.Handle(std::move(method), std::move(path),
               [status, body = std::move(body)](const testing::Request&, testing::ResponseWriter& w) {
                 w.Status(status);
                 w.Header("Content-Type", "application/json");
                 w.Body(body);
               });
  };
  EXPECT_EQ(getJSON("/account"), json::parse(R"({"signedIn":false})"));
  EXPECT_TRUE(ids.Requests().empty()) << "no token, no request";

  answer("POST", "/device/start", 200, R"({"deviceCode":"dc-1","userCode":"ABCD","interval":5,"expiresIn":600})");
  auto login = json::parse(post("/account/login", json::object()).body, nullptr, false);
  // The service's answer has no verification address, so the route supplies one: the service's own
  // URL followed by /device.
  EXPECT_EQ(login.value("verificationUri", ""), ids.URL() + "/device") << login.dump();
  EXPECT_EQ(login.value("userCode", ""), "ABCD");

  EXPECT_EQ(code(post("/account/poll", json::object())), "request.missing_field");
  answer("POST", "/device/poll", 200, R"({"status":"slow_down"})");
  // slow_down is not an error to the pane: the sign-in is still pending, with a flag that asks the
  // caller to poll less often.
  EXPECT_EQ(json::parse(post("/account/poll", {{"deviceCode", "dc-1"}}).body),
            json::parse(R"({"status":"pending","slowDown":true})"));
  answer("POST", "/device/poll", 400, R"({"error":{"code":"access_denied","message":"no"}})");
  auto denied = post("/account/poll", {{"deviceCode", "dc-1"}});
  // The service's 400 becomes a 502 of the pane, with a plain-text body instead of the JSON that
  // carries a code.
  EXPECT_EQ(denied.status, 502);
  EXPECT_EQ(denied.body, "account: the sign-in request was denied\n");
  answer("POST", "/device/poll", 200,
         R"({"status":"complete","sessionToken":"acct-tok","user":{"handle":"ada","email":"a@x","displayName":""}})");
  // The session token is not part of the answer; it goes to .env, read next. With an empty
  // displayName the label falls back to the handle, "ada".
  EXPECT_EQ(json::parse(post("/account/poll", {{"deviceCode", "dc-1"}}).body),
            json::parse(R"({"status":"complete","user":{"handle":"ada","email":"a@x","label":"ada"}})"));
  std::ifstream env(quillmotHome() / ".env");
  std::string envText((std::istreambuf_iterator<char>(env)), {});
  EXPECT_NE(envText.find("QUILLMOT_ACCOUNT_TOKEN=acct-tok"), std::string::npos) << envText;

  answer("GET", "/me", 200, R"({"user":{"handle":"ada","email":"a@x","displayName":" Ada "}})");
  // A displayName that is set takes precedence as the label, trimmed from " Ada " to "Ada".
  EXPECT_EQ(getJSON("/account"),
            json::parse(R"({"signedIn":true,"user":{"handle":"ada","email":"a@x","label":"Ada"}})"));
  EXPECT_EQ(ids.Requests().back().Header("Authorization"), "Bearer acct-tok");
  answer("GET", "/me", 401, "");
  // A 401 from /me reads as signed out with expired set, which sets it apart from having no token
  // at all.
  EXPECT_EQ(getJSON("/account"), json::parse(R"({"signedIn":false,"expired":true})"));
  // A second stream, because the first one was read to its end before these requests were made.
  std::ifstream kept(quillmotHome() / ".env");
  EXPECT_NE(std::string((std::istreambuf_iterator<char>(kept)), {}).find("acct-tok"), std::string::npos)
      << "an expired token stays stored";

  answer("POST", "/auth/logout", 200, "{}");
  EXPECT_EQ(post("/account/logout", json::object()).status, 204);
  EXPECT_EQ(ids.Requests().back().path, "/auth/logout");
  // /me is still scripted to answer 401, so a token left behind would show as expired here. The
  // bare answer proves that signing out removed it.
  EXPECT_EQ(getJSON("/account"), json::parse(R"({"signedIn":false})"));
  EXPECT_EQ(post("/account/logout", json::object()).status, 204) << "signed out already";
}

TEST_F(SettingsServe, SetupIsOfferedOnlyToLoopbackListeners) {
  const std::pair<std::string, bool> addrs[] = {
      {"127.0.0.1:8080", true}, {"localhost:80", true}, {"[::1]:9", true}, {"0.0.0.0:8080", false}, {"", false}};
  serve::Hub hub({});
  for (const auto& [addr, loopback] : addrs) EXPECT_EQ(hub.EnableProviderSetupForListener(addr), loopback) << addr;
  // This pane was enabled by its grant: its model's provider needs no key here.
  EXPECT_EQ(getJSON("/provider-setup"), json::parse(R"({"required":false})"));
}

}  // namespace
}  // namespace qm::servetest
