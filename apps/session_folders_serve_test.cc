// What `quillmot serve` keeps and leaves on disk around a session: a home it
// may not write is named as such, the scratch folders of a killed run go at
// the next start, and a deleted session leaves nothing of its own behind.
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "serve_fixture_test.h"

namespace qm::servetest {
namespace {

using nlohmann::json;

class SessionFolders : public ServeFixture {
 protected:
  void SetUp() override { writeHome(); }
  void startYolo() {
    start();
    ASSERT_EQ(call(port_, "POST", "/tool-approval-mode", R"({"mode":"yolo"})").status, 204);
  }
  std::string sessionPath() { return bodyOf(call(port_, "GET", "/status")).value("sessionPath", ""); }
  // The names in dir that belong to the session stem (its transcript and every companion).
  static std::vector<std::string> ownedBy(const fs::path& dir, const std::string& stem) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      const std::string name = e.path().filename().string();
      if (name == stem || name.starts_with(stem + ".") || name.starts_with(stem + "-")) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

// The home's file system is read-only (a bind mount in the server's own
// mount namespace): the refusal names the folder, not another process.
TEST_F(SessionFolders, AReadOnlyHomeIsNamedAsSuchNotAsAnotherProcess) {
  if (std::system("unshare -m true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no mount namespace here";
  startYolo();
  provider_.Enqueue(ScriptedTurn().Text("first answer"));
  submit("first question", "first answer");
  const std::string session = sessionPath();
  ASSERT_FALSE(session.empty());
  stopServer();
  fs::remove(tmp_.Path() / "port");

  launcher_ = {"unshare", "-m", "sh", "-c",
               "mount --bind \"$0\" \"$0\" && mount -o remount,ro,bind \"$0\" && exec \"$@\"", home_.string()};
  start();
  provider_.Enqueue(ScriptedTurn().Text("second answer"));
  Reply r = call(port_, "POST", "/submit", json({{"input", "second question"}}).dump());
  EXPECT_NE(r.status, 202) << r.body;
  const std::string said = bodyOf(r).value("error", "");
  EXPECT_NE(said.find(" is read-only"), std::string::npos) << r.status << " " << r.body;
  EXPECT_NE(said.find(home_.string()), std::string::npos) << r.body;
  EXPECT_EQ(said.find("in use by another"), std::string::npos) << r.body;
}

// A run killed while it held scratch folders: the next start removes them
// (their owner is gone), whatever their age.
TEST_F(SessionFolders, TheScratchFoldersOfAKilledRunGoAtTheNextStart) {
  const fs::path temp = tmp_.Path() / "system-temp";
  fs::create_directories(temp);
  extraEnv_["TMPDIR"] = temp.string();
  auto scratch = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(temp))
      if (e.path().filename().string().starts_with("quillmot-session-tmp-")) out.push_back(e.path().string());
    return out;
  };
  startYolo();
  provider_.Enqueue(ScriptedTurn().ToolUse("t1", "bash", {R"({"command":"echo hi > \"$TMPDIR/mark\""})"}).StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn().Text("wrote it"));
  submit("write a mark", "wrote it");
  const std::vector<std::string> left = scratch();
  ASSERT_FALSE(left.empty()) << "the bash call leased no scratch folder";
  kill9();

  startYolo();
  EXPECT_TRUE(eventually([&] {
    for (const auto& d : left)
      if (fs::exists(d)) return false;
    return true;
  })) << left.front();
}

// A session deleted over POST /delete-session: its transcript, checkpoints
// (with the copies of the files it wrote), inbox and other companions are
// gone, and stay gone after a restart.
TEST_F(SessionFolders, ADeletedSessionLeavesNothingOfItsOwn) {
  startYolo();
  provider_.Enqueue(ScriptedTurn().ToolUse("t1", "bash", {R"({"command":"echo one > one.txt"})"}).StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn().Text("wrote one"));
  submit("write one", "wrote one");
  provider_.Enqueue(ScriptedTurn().ToolUse("t2", "bash", {R"({"command":"echo two > two.txt"})"}).StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn().Text("wrote two"));
  submit("write two", "wrote two");
  const fs::path session = sessionPath();
  ASSERT_FALSE(session.empty());
  const fs::path dir = session.parent_path();
  const std::string stem = session.stem().string();
  ASSERT_TRUE(eventually([&] { return ownedBy(dir, stem).size() > 1; }));
  const std::vector<std::string> before = ownedBy(dir, stem);

  // The last turn may still be landing.
  ASSERT_TRUE(eventually([&] { return call(port_, "POST", "/new", "{}").status / 100 == 2; }));
  ASSERT_TRUE(eventually([&] { return sessionPath() != session.string(); }));
  Reply r = call(port_, "POST", "/delete-session", json({{"name", stem}}).dump());
  ASSERT_EQ(r.status, 204) << r.body;
  EXPECT_EQ(ownedBy(dir, stem), std::vector<std::string>{}) << "before: " << json(before).dump();
  restart();
  EXPECT_EQ(ownedBy(dir, stem), std::vector<std::string>{}) << "before: " << json(before).dump();
}

// A typed /new or /clear moves the pane's lease with the session, as POST
// /new does: the next input is taken at once, and the session just left can
// be deleted, since nobody writes it any more.
TEST_F(SessionFolders, ATypedNewOrClearLeavesTheOldSessionFree) {
  startYolo();
  for (const std::string command : {"/new", "/clear"}) {
    SCOPED_TRACE(command);
    provider_.Enqueue(ScriptedTurn().Text("first answer"));
    submit("first question", "first answer");
    const fs::path left = sessionPath();
    ASSERT_FALSE(left.empty());
    Reply r;
    ASSERT_TRUE(eventually([&] {
      r = call(port_, "POST", "/submit", json({{"input", command}}).dump());
      return r.status != 409;
    }));
    ASSERT_EQ(r.status, 202) << r.body;
    EXPECT_NE(sessionPath(), left.string()) << "the command has switched the session when it is answered";
    provider_.Enqueue(ScriptedTurn().Text("second answer"));
    r = call(port_, "POST", "/submit", json({{"input", "second question"}}).dump());
    EXPECT_EQ(r.status, 202) << r.body;
    if (command == "/new") {
      r = call(port_, "POST", "/delete-session", json({{"name", left.stem().string()}}).dump());
      EXPECT_EQ(r.status, 204) << r.body;
      EXPECT_FALSE(fs::exists(left));
    }
    ASSERT_TRUE(eventually([&] {
      auto h = history();
      return !h.empty() && h.back().value("content", "") == "second answer";
    })) << history().dump(1);
  }
}

// A session the program grew close to the most messages a session can
// hold and still be opened again: at nine tenths the user is warned and the
// turn runs; a turn that would take it past the limit is refused before
// anything is written, with what to do, and the session still opens.
TEST_F(SessionFolders, ASessionNearItsReplayLimitWarnsAndThenRefusesTheCrossingTurn) {
  startYolo();
  provider_.Enqueue(ScriptedTurn().Text("first answer"));
  submit("first question", "first answer");
  const fs::path folder = fs::path(sessionPath()).parent_path();
  auto grown = [&](const std::string& name, int messages) {
    const fs::path p = folder / (name + ".jsonl");
    std::ofstream out(p);
    out << json({{"role", "system"}, {"content", "you are a test agent"}}).dump() << "\n";
    for (int i = 1; i < messages; ++i) {
      out << json({{"role", i % 2 ? "user" : "assistant"}, {"content", "m" + std::to_string(i)}}).dump() << "\n";
    }
    return p.string();
  };
  auto noticed = [&](std::string_view part) {
    for (const json& e : events())
      if (e.value("kind", "") == "notice" && e.value("text", "").find(part) != std::string::npos) return true;
    return false;
  };
  {
    SCOPED_TRACE("nine tenths: warned, admitted");
    const std::string p = grown("ninety", 90000);
    ASSERT_EQ(call(port_, "POST", "/resume", json({{"path", p}}).dump()).status, 204);
    provider_.Enqueue(ScriptedTurn().Text("still room"));
    submit("one more", "still room");
    EXPECT_TRUE(noticed("of the 100000 messages a session can keep")) << "no early warning";
  }
  {
    SCOPED_TRACE("at the limit: refused before anything is written");
    const std::string p = grown("full", 99999);
    ASSERT_TRUE(eventually([&] { return call(port_, "POST", "/resume", json({{"path", p}}).dump()).status == 204; }));
    const auto size = fs::file_size(p);
    Reply r = call(port_, "POST", "/submit", json({{"input", "one too many"}}).dump());
    EXPECT_EQ(r.status, 409) << r.body;
    EXPECT_EQ(bodyOf(r).value("code", ""), "session.full") << r.body;
    EXPECT_NE(bodyOf(r).value("error", "").find("/new"), std::string::npos) << r.body;
    EXPECT_TRUE(noticed("as many as a session can keep")) << "the stream does not say why";
    EXPECT_EQ(fs::file_size(p), size) << "the refused turn wrote to the session";
    EXPECT_EQ(history().size(), 99999u) << "the session opens and reads whole";
  }
  {
    SCOPED_TRACE("already past the limit in its log: it still opens to read");
    const std::string p = grown("past", 100001);
    std::string messages = "[";
    {
      std::ifstream in(p);
      std::string line;
      for (bool first = true; std::getline(in, line); first = false) messages += (first ? "" : ",") + line;
    }
    messages += "]";
    std::ofstream(folder / "past.events.jsonl")
        << R"({"schema_version":1,"type":"replace","revision":1,"messages":)" << messages
        << R"(,"created_at":"2026-01-01T00:00:00Z"})" << "\n";
    ASSERT_TRUE(eventually([&] { return call(port_, "POST", "/resume", json({{"path", p}}).dump()).status == 204; }));
    EXPECT_EQ(history().size(), 100001u);
    Reply r = call(port_, "POST", "/submit", json({{"input", "and now?"}}).dump());
    EXPECT_EQ(bodyOf(r).value("code", ""), "session.full") << r.body;
  }
}

}  // namespace
}  // namespace qm::servetest
