// The environment probes of a machine seen for the first time start once the
// runtime's first model request has gone out, never beside it: a turn
// submitted at once sends what was known, and a turn whose prompt hook
// outlasts the probes' start-up delay holds them until its request goes (the
// hook, which ends before the request is sent, finds no probe started); with
// no turn the probes start by themselves.
#include "serve_fixture_test.h"

namespace qm::servetest {
namespace {

class ProbeStartServe : public ServeFixture {
 protected:
  void SetUp() override {}

  // The probes' programs: go stamps the wall clock as it starts; the
  // machine's slow ones answer "not found" at once.
  void writeHomeWithProbes(const std::string& hook) {
    const fs::path go = tmp_.Path() / "tools" / "go";
    fs::create_directories(go.parent_path());
    std::ofstream(go) << "#!/bin/sh\ndate +%s%N >> '" << goStarts_.string()
                      << "'\necho 'go version go1.99-probe linux/amd64'\n";
    fs::permissions(go, fs::perms::owner_all);
    std::string tools = "[environment.tools]\ngo = \"" + go.string() + "\"\n";
    for (const char* slow : {"node", "npm", "python", "python3", "rustc", "cargo", "docker"}) {
      tools += std::string(slow) + " = \"" + (tmp_.Path() / "tools" / "absent").string() + "\"\n";
    }
    // An empty machine cache: every probe is to run.
    extraEnv_["XDG_CACHE_HOME"] = (tmp_.Path() / "machine-cache").string();
    writeHome("[desktop]\ndefault_tool_approval_mode = \"yolo\"\n\n" + tools + "\n");
    if (!hook.empty()) {
      const nlohmann::json settings = {{"hooks", {{"UserPromptSubmit", {{{"command", hook}}}}}}};
      std::ofstream(home_ / "settings.json") << settings.dump();
    }
  }
  // When go's probe first started, as the wall clock in nanoseconds; 0 before.
  int64_t goStarted() {
    std::istringstream in(readAll(goStarts_));
    int64_t ns = 0;
    in >> ns;
    return ns;
  }
  std::vector<qm::testing::Request> modelRequests() {
    std::vector<qm::testing::Request> out;
    for (const auto& r : provider_.Requests()) {
      if (r.method == "POST" && r.path.ends_with("/chat/completions")) out.push_back(r);
    }
    return out;
  }

  const fs::path goStarts_ = tmp_.Path() / "go-starts";
  const fs::path hookSaw_ = tmp_.Path() / "hook-saw-a-probe";
};

TEST_F(ProbeStartServe, TheProbesStartOnlyOnceTheFirstModelRequestHasGoneOut) {
  struct Case {
    const char* name;
    const char* hook;  // the user's prompt hook, "" for none
  };
  // The turn is under way before the delay ends, its request after it: as
  // the hook ends, no probe may have started.
  const std::string holdingHook = "sleep 0.8; if [ -e '" + goStarts_.string() + "' ]; then echo started > '" +
                                  hookSaw_.string() + "'; fi";
  const Case cases[] = {
      {"a turn submitted at once", ""},
      {"a turn whose prompt hook outlasts the delay", holdingHook.c_str()},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A machine and a home of its own: nothing of the case before is known.
    home_ = tmp_.Path() / ("home" + std::to_string(++round));
    writeHomeWithProbes(c.hook);
    const size_t before = modelRequests().size();
    start();
    provider_.Enqueue(ScriptedTurn().Text("answered"));
    submit("hello", "answered");
    const auto sent = modelRequests();
    ASSERT_EQ(sent.size(), before + 1);
    const qm::testing::Request& first = sent[before];
    EXPECT_EQ(first.body.find("go1.99-probe"), std::string::npos) << "the first request waited for the probes";
    ASSERT_TRUE(eventually([&] { return goStarted() > 0; }, std::chrono::seconds(20)))
        << "the probes never started";
    EXPECT_FALSE(fs::exists(hookSaw_)) << "a probe started while the prompt hook ran, before the turn's request went";
    stopServer();
    fs::remove(tmp_.Path() / "port");
    fs::remove_all(tmp_.Path() / "machine-cache");
    fs::remove(goStarts_);
    fs::remove(hookSaw_);
  }
}

// Nobody types: the probes do not wait for a request that never comes.
TEST_F(ProbeStartServe, WithNoTurnTheProbesStartByThemselves) {
  writeHomeWithProbes("");
  start();
  EXPECT_TRUE(eventually([&] { return goStarted() > 0; }, std::chrono::seconds(20)));
  EXPECT_TRUE(modelRequests().empty());
}

}  // namespace
}  // namespace qm::servetest
