// A pane's runtime replaced under a running conversation in `quillmot
// serve`: a model switch there and back, and an extension reload, keep the
// transcript, the session file, the modes and what the user allowed; a switch
// that cannot adopt its replacement leaves the sidecars with the old runtime.
#include <fstream>
#include <set>

#include <gmock/gmock.h>

#include "extension_sidecar/sidecar_fixture_test.h"
#include "serve_fixture_test.h"
#include "store/lease.h"
#include "store/load.h"

namespace qm::servetest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class RebuildServe : public ServeFixture {
 protected:
  void SetUp() override {
    // The first go probe hangs until it is killed (or gives up), so the
    // first turn here starts while the environment probes still run; any
    // later one answers at once.
    const fs::path go = tmp_.Path() / "tools" / "go";
    fs::create_directories(go.parent_path());
    std::ofstream(go) << "#!/bin/sh\n[ -e '" << goStarted_.string()
                      << "' ] && { echo 'go version go1.99-late linux/amd64'; exit 0; }\ntouch '" << goStarted_.string()
                      << "'\nexec sleep 30\n";
    fs::permissions(go, fs::perms::owner_all);
    // The machine's slow probes (node's, python's) answer "not found" at
    // once: only go decides when the probes are done.
    std::string tools = "[environment.tools]\ngo = \"" + go.string() + "\"\n";
    for (const char* slow : {"node", "npm", "python", "python3", "rustc", "cargo", "docker"}) {
      tools += std::string(slow) + " = \"" + (tmp_.Path() / "tools" / "absent").string() + "\"\n";
    }
    extraEnv_["XDG_CACHE_HOME"] = machineCache_.string();
    writeHome(tools + "\n",
              "\n[[providers]]\nname = \"second\"\nkind = \"openai\"\nbase_url = \"" + provider_.OpenAIBaseURL() +
                  "\"\nmodel = \"m2\"\n");
    start();
  }
  // The content of the system message a request to the model began with.
  static std::string systemSent(const qm::testing::Request& r) {
    auto doc = nlohmann::json::parse(r.body, nullptr, false);
    if (!doc.is_object() || !doc.contains("messages") || doc["messages"].empty()) return "";
    const auto& first = doc["messages"][0];
    return first.value("role", "") == "system" ? first.value("content", "") : "";
  }
  nlohmann::json status() { return bodyOf(call(port_, "GET", "/status")); }
  // Made by the first go probe as it starts.
  const fs::path goStarted_ = tmp_.Path() / "go-started";
  // The machine's probe results: each probe that ran to its end is kept there as it ends.
  const fs::path machineCache_ = tmp_.Path() / "machine-cache";
  bool machineKnows(std::string_view answer) {
    return readAll(machineCache_ / "quillmot" / "environment" / "machine-probes.json").find(answer) != std::string::npos;
  }
  // The approval requests seen so far, each id once.
  std::set<std::string> approvalIDs() {
    std::set<std::string> ids;
    for (const auto& e : events()) {
      if (e.value("kind", "") == "approval_request" && e.contains("approval"))
        ids.insert(e["approval"].value("id", ""));
    }
    ids.erase("");
    return ids;
  }
  // Each message of the conversation as role and content, system included.
  std::vector<std::string> transcript() {
    std::vector<std::string> out;
    for (const auto& m : history()) out.push_back(m.value("role", "") + ": " + m.value("content", ""));
    return out;
  }
  // The turn before may still be landing: a busy pane is asked again.
  int post(const std::string& route, const std::string& body) { return postWhenIdle(route, body).status; }
};

TEST_F(RebuildServe, AModelSwitchThereAndBackKeepsTheConversationModesAndGrants) {
  provider_.Enqueue(ScriptedTurn().Text("first answer"));
  submit("hello", "first answer");
  // A write asks; the user allows it for the session.
  ASSERT_EQ(post("/tool-approval-mode", R"({"mode":"ask"})"), 204);
  provider_.Enqueue(
      ScriptedTurn().ToolUse("t1", "bash", {R"({"command":"touch granted.txt"})"}).StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn().Text("touched"));
  ASSERT_EQ(post("/submit", R"({"input":"touch it"})"), 202);
  ASSERT_TRUE(eventually([&] { return approvalIDs().size() == 1; })) << call(port_, "GET", "/events/replay").body;
  const std::string id = *approvalIDs().begin();
  ASSERT_EQ(post("/approve", nlohmann::json{{"id", id}, {"allow", true}, {"session", true}, {"persist", false}}.dump()) /
                100,
            2);
  ASSERT_TRUE(eventually([&] {
    auto h = history();
    return !h.empty() && h.back().value("content", "") == "touched";
  }));
  ASSERT_TRUE(fs::exists(ws_ / "granted.txt"));
  ASSERT_EQ(post("/tool-approval-mode", R"({"mode":"auto"})"), 204);
  ASSERT_EQ(post("/plan", R"({"on":true})"), 204);

  const nlohmann::json before = status();
  const std::string path = before.value("sessionPath", "");
  ASSERT_FALSE(path.empty());
  const std::vector<std::string> conversation = transcript();
  ASSERT_GE(conversation.size(), 5u);
  ASSERT_TRUE(conversation.front().starts_with("system: "));

  for (const std::string ref : {"second/m2", "scripted/scripted-model"}) {
    ASSERT_EQ(post("/model", nlohmann::json{{"ref", ref}}.dump()), 204) << ref;
    const nlohmann::json now = status();
    EXPECT_EQ(now.value("modelRef", ""), ref);
    EXPECT_EQ(now.value("sessionPath", ""), path) << ref;
    EXPECT_EQ(now.value("toolApprovalMode", ""), "auto") << ref;
    EXPECT_TRUE(now.value("plan", false)) << ref;
    // The same conversation under the new runtime's one system message.
    const std::vector<std::string> after = transcript();
    ASSERT_EQ(after.size(), conversation.size()) << ref;
    EXPECT_TRUE(after.front().starts_with("system: ")) << ref;
    EXPECT_EQ(std::count_if(after.begin(), after.end(), [](const std::string& m) { return m.starts_with("system: "); }),
              1)
        << ref;
    EXPECT_EQ(std::vector<std::string>(after.begin() + 1, after.end()),
              std::vector<std::string>(conversation.begin() + 1, conversation.end()))
        << ref;
  }

  // The grant still holds: the same write runs without asking.
  ASSERT_EQ(post("/plan", R"({"on":false})"), 204);
  ASSERT_EQ(post("/tool-approval-mode", R"({"mode":"ask"})"), 204);
  fs::remove(ws_ / "granted.txt");
  provider_.Enqueue(
      ScriptedTurn().ToolUse("t2", "bash", {R"({"command":"touch granted.txt"})"}).StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn().Text("touched again"));
  submit("once more", "touched again");
  EXPECT_EQ(approvalIDs().size(), 1u);
  EXPECT_TRUE(fs::exists(ws_ / "granted.txt")) << toolResult("t2");
  // The model is sent the whole conversation after one system message, and
  // the session file holds it.
  auto sent = nlohmann::json::parse(provider_.Requests().back().body);
  ASSERT_TRUE(sent["messages"].is_array());
  EXPECT_EQ(sent["messages"][0].value("role", ""), "system");
  EXPECT_NE(sent["messages"][1].value("content", "").find("hello"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return readAll(path).find("touched again") != std::string::npos; })) << readAll(path);
  EXPECT_NE(readAll(path).find("first answer"), std::string::npos);
  EXPECT_EQ(status().value("sessionPath", ""), path);
}

// The first turn goes while the probes run: its request holds the section
// as far as it was known, without go. A reload while go's probe still runs
// kills the outgoing runtime's probes and carries the session over; the new
// runtime probes again, and the model hears of go from that complete run,
// never from the killed one ("exit signal: ...").
TEST_F(RebuildServe, AnExtensionReloadCarriesTheSessionToANewController) {
  provider_.Enqueue(ScriptedTurn().Text("first answer"));
  submit("hello", "first answer");
  ASSERT_EQ(provider_.Requests().size(), 1u);
  const std::string prompt = systemSent(provider_.Requests().front());
  EXPECT_THAT(prompt, HasSubstr("## Environment"));
  EXPECT_THAT(prompt, Not(HasSubstr("go version go1.99-late"))) << "the first request waited for the probes";
  ASSERT_TRUE(eventually([&] { return fs::exists(goStarted_); }));
  ASSERT_EQ(post("/tool-approval-mode", R"({"mode":"auto"})"), 204);
  const std::string path = status().value("sessionPath", "");
  const std::vector<std::string> conversation = transcript();
  ASSERT_FALSE(conversation.empty());
  EXPECT_EQ(conversation.front(), "system: " + prompt);
  ASSERT_EQ(post("/extensions/reload", "{}"), 204);
  EXPECT_EQ(status().value("sessionPath", ""), path);
  EXPECT_EQ(status().value("toolApprovalMode", ""), "auto");
  // The same conversation under the new runtime's one system message.
  const std::vector<std::string> after = transcript();
  ASSERT_EQ(after.size(), conversation.size());
  EXPECT_TRUE(after.front().starts_with("system: ")) << after.front();
  EXPECT_EQ(std::vector<std::string>(after.begin() + 1, after.end()),
            std::vector<std::string>(conversation.begin() + 1, conversation.end()));
  // The new runtime's go probe answers at once; its section reaches the
  // model with the next input once the probes are done.
  EXPECT_TRUE(eventually([&] { return machineKnows("go1.99-late"); }, std::chrono::seconds(10)));
  int told = 0;
  std::string sent;
  for (int i = 0; i < 5 && told == 0; ++i) {
    const std::string answer = "answer " + std::to_string(i);
    provider_.Enqueue(ScriptedTurn().Text(answer));
    submit("again", answer);
    sent = provider_.Requests().back().body;
    EXPECT_THAT(sent, Not(HasSubstr("exit signal"))) << "a killed probe's output reached the model";
    for (const auto& r : provider_.Requests()) told += r.body.find("go version go1.99-late") != std::string::npos;
  }
  EXPECT_EQ(told, 1) << sent;
  EXPECT_THAT(sent, HasSubstr("environment-update"));
  EXPECT_TRUE(eventually([&] { return readAll(path).find("answer 0") != std::string::npos; })) << readAll(path);
}

using extension::sidecar::testfixture::json;
using extension::sidecar::testfixture::PackageSpec;
using extension::sidecar::testfixture::SidecarHome;

// "rewriter": appends its line to the system prompt and blocks every shell
// call; an interceptor-only plugin, so a switch may reuse the snapshot.
PackageSpec rewriterPackage() {
  return {.name = "rewriter",
          .runtime = {{"intercepts", {"tool.before"}}, {"replaces", {"system_prompt"}}},
          .script = {{"intercepts",
                      {{"system_prompt.build", {{"append", {{"field", "prompt"}, {"text", "\nRewritten: no shell."}}}}},
                       {"tool.before", {{"result", {{"decision", "block"}, {"reason", "no shell here"}}}}}}}}};
}

class RebuildSidecarServe : public RebuildServe {
 protected:
  void SetUp() override {
    writeHome("", "\n[[providers]]\nname = \"second\"\nkind = \"openai\"\nbase_url = \"" + provider_.OpenAIBaseURL() +
                      "\"\nmodel = \"m2\"\n");
    sidecars_.Add(rewriterPackage());
    start();
  }
  // The process of each start the sidecar recorded, in order.
  std::vector<int> starts() {
    std::vector<int> out;
    for (const json& r : sidecars_.Records("rewriter")) {
      if (r.contains("pid")) out.push_back(r["pid"].get<int>());
    }
    return out;
  }
  SidecarHome sidecars_{home_};
};

TEST_F(RebuildSidecarServe, AModelSwitchKeepsTheSidecarRunningItsPromptLineAndItsRulings) {
  provider_.Enqueue(ScriptedTurn().Text("first answer"));
  submit("hello", "first answer");
  provider_.Enqueue(ScriptedTurn().Text("second answer"));
  submit("again", "second answer");
  ASSERT_EQ(post("/tool-approval-mode", R"({"mode":"auto"})"), 204);
  ASSERT_EQ(post("/plan", R"({"on":true})"), 204);
  ASSERT_EQ(starts().size(), 1u);
  const int pid = starts().front();
  const std::string path = status().value("sessionPath", "");
  ASSERT_FALSE(path.empty());
  const std::vector<std::string> conversation = transcript();
  ASSERT_EQ(conversation.size(), 5u);
  ASSERT_TRUE(conversation.front().ends_with("\nRewritten: no shell.")) << conversation.front();

  for (const std::string ref : {"second/m2", "scripted/scripted-model"}) {
    ASSERT_EQ(post("/model", nlohmann::json{{"ref", ref}}.dump()), 204) << ref;
    EXPECT_EQ(status().value("modelRef", ""), ref);
    EXPECT_EQ(status().value("sessionPath", ""), path) << ref;
    EXPECT_EQ(status().value("toolApprovalMode", ""), "auto") << ref;
    EXPECT_TRUE(status().value("plan", false)) << ref;
    // The same process, and the prompt still carries its line.
    EXPECT_EQ(starts(), std::vector<int>{pid}) << ref;
    EXPECT_TRUE(processAlive(pid)) << ref;
    const std::vector<std::string> after = transcript();
    ASSERT_EQ(after.size(), conversation.size()) << ref;
    EXPECT_TRUE(after.front().starts_with("system: ") && after.front().ends_with("\nRewritten: no shell."))
        << ref << ": " << after.front();
    EXPECT_EQ(std::vector<std::string>(after.begin() + 1, after.end()),
              std::vector<std::string>(conversation.begin() + 1, conversation.end()))
        << ref;
  }

  // Its rulings still reach the agent: the model's shell call is blocked.
  ASSERT_EQ(post("/plan", R"({"on":false})"), 204);
  provider_.Enqueue(ScriptedTurn().ToolUse("t1", "bash", {R"({"command":"touch ran.txt"})"}).StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn().Text("done"));
  submit("touch it", "done");
  EXPECT_NE(toolResult("t1").find("no shell here"), std::string::npos) << toolResult("t1");
  EXPECT_FALSE(fs::exists(ws_ / "ran.txt"));
  auto sent = nlohmann::json::parse(provider_.Requests().back().body);
  EXPECT_TRUE(sent["messages"][0].value("content", "").ends_with("\nRewritten: no shell."));
}

// A switch that builds its replacement but cannot save the session there
// (another process holds the session file's lock) keeps the old runtime,
// and with it the sidecar the replacement had taken over.
TEST_F(RebuildSidecarServe, AFailedModelSwitchLeavesTheSidecarWithTheOutgoingRuntime) {
  provider_.Enqueue(ScriptedTurn().Text("first answer"));
  submit("hello", "first answer");
  ASSERT_EQ(post("/tool-approval-mode", R"({"mode":"auto"})"), 204);
  ASSERT_EQ(starts().size(), 1u);
  const int pid = starts().front();
  const std::string path = status().value("sessionPath", "");
  ASSERT_FALSE(path.empty());
  const std::string before = status().value("modelRef", "");

  {
    // The pane may be saving the turn just ended: wait for its lock.
    Result<store::sessionLockFile> held = Fail(store::ErrSessionFileLockHeld);
    eventually([&] { return bool(held = store::tryTakeSessionLockFile(store::sessionFileLockPath(path))); });
    ASSERT_TRUE(held) << held.error().Message();
    Reply r;
    eventually([&] {
      r = call(port_, "POST", "/model", nlohmann::json{{"ref", "second/m2"}}.dump());
      return r.status != 409;
    });
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_NE(r.body.find("snapshot adopted history"), std::string::npos) << r.body;
    held->Unlock();
  }

  EXPECT_EQ(status().value("modelRef", ""), before);
  EXPECT_EQ(status().value("sessionPath", ""), path);
  EXPECT_EQ(starts(), std::vector<int>{pid});
  EXPECT_TRUE(processAlive(pid));
  // The outgoing runtime still asks it: its prompt line and its rulings.
  provider_.Enqueue(ScriptedTurn().ToolUse("t1", "bash", {R"({"command":"touch ran.txt"})"}).StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn().Text("done"));
  submit("touch it", "done");
  EXPECT_NE(toolResult("t1").find("no shell here"), std::string::npos) << toolResult("t1");
  EXPECT_FALSE(fs::exists(ws_ / "ran.txt"));
  auto sent = nlohmann::json::parse(provider_.Requests().back().body);
  EXPECT_TRUE(sent["messages"][0].value("content", "").ends_with("\nRewritten: no shell."));

  // Once the lock is free the switch goes through with the same process.
  ASSERT_EQ(post("/model", nlohmann::json{{"ref", "second/m2"}}.dump()), 204);
  EXPECT_EQ(status().value("modelRef", ""), "second/m2");
  EXPECT_EQ(starts(), std::vector<int>{pid});
  EXPECT_TRUE(processAlive(pid));
}

}  // namespace
}  // namespace qm::servetest
