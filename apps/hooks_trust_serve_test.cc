// The real `quillmot serve` in a workspace whose .quillmot/settings.json
// declares a hook: the first turn asks the user over "approval_request"
// whether the workspace's hooks may run, the answer is kept per user, and
// "/hooks trust" asks again after a decline.
#include <signal.h>
#include <sys/wait.h>

#include <set>

#include "serve_fixture_test.h"

namespace qm::servetest {
namespace {

class HooksTrustServe : public ServeFixture {
 protected:
  void SetUp() override {
    fs::create_directories(ws_ / ".quillmot");
    std::ofstream(ws_ / ".quillmot" / "settings.json")
        << nlohmann::json({{"hooks",
                            {{"SessionStart", {{{"command", "echo ran >> '" + marker().string() + "'"}}}}}}})
               .dump();
    writeHome("[desktop]\ndefault_tool_approval_mode = \"yolo\"\n\n");
    start();
  }

  fs::path marker() const { return tmp_.Path() / "hook-ran"; }
  int runs() const {
    const std::string text = readAll(marker());
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }

  void restart() {
    asked_.clear();
    ServeFixture::restart();
  }

  std::vector<nlohmann::json> newTrustQuestions() { return approvalRequests("hooks_trust", asked_); }

  // Waits for the trust question and answers it: allowed for good, or once.
  nlohmann::json answer(bool allow, bool always = true) {
    nlohmann::json asked;
    EXPECT_TRUE(eventually([&] {
      auto open = newTrustQuestions();
      if (!open.empty()) asked = open.front();
      return !open.empty();
    })) << "the trust question was not asked";
    if (asked.is_null()) return asked;
    asked_.insert(asked.value("id", ""));
    EXPECT_EQ(call(port_, "POST", "/approve",
                   nlohmann::json{{"id", asked["id"]}, {"allow", allow}, {"session", false}, {"persist", allow && always}}.dump())
                  .status,
              204);
    return asked;
  }

  bool noticed(std::string_view part) {
    for (const nlohmann::json& e : events()) {
      if (e.value("kind", "") == "notice" && e.value("text", "").find(part) != std::string::npos) return true;
    }
    return false;
  }

  // SIGKILL, a new start, and the session at path resumed.
  void killAndResume(const std::string& path) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    fs::remove(tmp_.Path() / "port");
    asked_.clear();
    start();
    ASSERT_EQ(call(port_, "POST", "/resume", nlohmann::json{{"path", path}}.dump()).status, 204);
  }
  bool keptAsInput(std::string_view words) {
    for (const auto& m : history())
      if (m.value("role", "") == "user" && m.value("content", "") == words) return true;
    return false;
  }

  std::set<std::string> asked_;
};

// Trusted on the first turn, the hook runs in that turn's session start;
// after a restart it runs again without a question.
TEST_F(HooksTrustServe, TrustedOnceTheHooksRunInEverySession) {
  provider_.Enqueue(ScriptedTurn().Text("first"));
  ASSERT_EQ(submitOnly("hello").status, 202);
  const nlohmann::json asked = answer(true);
  EXPECT_NE(asked.value("subject", "").find("trust the hooks of workspace"), std::string::npos) << asked;
  EXPECT_NE(asked.value("reason", "").find("SessionStart: echo ran"), std::string::npos) << asked;
  ASSERT_TRUE(eventually([&] { return answered("first"); })) << history().dump();
  EXPECT_EQ(runs(), 1);
  EXPECT_TRUE(noticed("this workspace's hooks are trusted"));
  EXPECT_NE(readAll(home_ / "hook-trust.json").find("settings.json"), std::string::npos)
      << readAll(home_ / "hook-trust.json");

  restart();
  provider_.Enqueue(ScriptedTurn().Text("second"));
  submit("again", "second");
  EXPECT_EQ(runs(), 2);
  EXPECT_TRUE(newTrustQuestions().empty());
}

// The trust question waits for the user; the input does not. The submit is
// answered while the question is still open (a client that sends and then
// answers, one request after the other, can do both), and a kill before the
// user answers leaves the input in the session for the next start.
TEST_F(HooksTrustServe, TheInputIsOnDiskBeforeTheTrustQuestionIsAnswered) {
  // Bounded: a submit held until the question is answered fails here.
  const Reply r = call(port_, "POST", "/submit", nlohmann::json({{"input", "keep these words"}}).dump(), "", "",
                       std::chrono::seconds(30));
  ASSERT_EQ(r.status, 202) << r.body;
  ASSERT_TRUE(eventually([&] { return !newTrustQuestions().empty(); })) << "the turn asks the question";
  EXPECT_EQ(runs(), 0) << "nobody answered it";
  const std::string session = bodyOf(call(port_, "GET", "/status")).value("sessionPath", "");
  ASSERT_FALSE(session.empty());

  killAndResume(session);
  EXPECT_TRUE(keptAsInput("keep these words")) << history().dump(1);
}

// A command that runs as a turn (a custom command, a goal) is admitted the
// same way: the line typed is on disk when the submit is answered, and a
// kill while the question waits leaves it in the session.
TEST_F(HooksTrustServe, ACommandsTurnIsOnDiskBeforeTheTrustQuestionIsAnswered) {
  fs::create_directories(home_ / "commands");
  std::ofstream(home_ / "commands" / "keep.md") << "Keep what follows: $ARGUMENTS\n";
  restart();
  for (const std::string typed : {"/keep the first words", "/goal keep the second words"}) {
    SCOPED_TRACE(typed);
    ASSERT_EQ(call(port_, "POST", "/new", "{}").status, 204);
    const Reply r =
        call(port_, "POST", "/submit", nlohmann::json({{"input", typed}}).dump(), "", "", std::chrono::seconds(30));
    ASSERT_EQ(r.status, 202) << r.body;
    const std::string session = bodyOf(call(port_, "GET", "/status")).value("sessionPath", "");
    ASSERT_FALSE(session.empty());
    // Killed right after the answer, before the turn got anywhere.
    killAndResume(session);
    EXPECT_TRUE(keptAsInput(typed)) << history().dump(1);
  }
}

// Declined, nothing runs and the question is not asked again, not even after
// a restart, until the user asks for it with /hooks trust.
TEST_F(HooksTrustServe, ADeclineIsKeptUntilTheUserAsks) {
  provider_.Enqueue(ScriptedTurn().Text("first"));
  ASSERT_EQ(submitOnly("hello").status, 202);
  answer(false);
  ASSERT_TRUE(eventually([&] { return answered("first"); })) << history().dump();
  EXPECT_EQ(runs(), 0);
  EXPECT_TRUE(noticed("this workspace's hooks stay off"));

  restart();
  provider_.Enqueue(ScriptedTurn().Text("second"));
  submit("again", "second");
  EXPECT_TRUE(newTrustQuestions().empty());
  EXPECT_EQ(runs(), 0);

  std::jthread command([&] { EXPECT_EQ(submitOnly("/hooks trust").status, 202); });
  answer(true);
  command.join();
  ASSERT_TRUE(eventually([&] { return noticed("this workspace's hooks are trusted"); }));
}


// Allowed once, the hooks run in this session only: nothing is stored, and
// the next start asks again.
TEST_F(HooksTrustServe, AllowedOnceTheHooksRunForThisSessionOnly) {
  provider_.Enqueue(ScriptedTurn().Text("first"));
  ASSERT_EQ(submitOnly("hello").status, 202);
  answer(true, false);
  ASSERT_TRUE(eventually([&] { return answered("first"); })) << history().dump();
  EXPECT_EQ(runs(), 1);
  EXPECT_EQ(readAll(home_ / "hook-trust.json").find("settings.json"), std::string::npos)
      << readAll(home_ / "hook-trust.json");

  restart();
  provider_.Enqueue(ScriptedTurn().Text("second"));
  ASSERT_EQ(submitOnly("again").status, 202);
  answer(false);
  ASSERT_TRUE(eventually([&] { return answered("second"); })) << history().dump();
  EXPECT_EQ(runs(), 1);
}

// After a decline, /hooks trust typed in the same session asks at once.
TEST_F(HooksTrustServe, HooksTrustAfterADeclineAsksAtOnce) {
  provider_.Enqueue(ScriptedTurn().Text("first"));
  ASSERT_EQ(submitOnly("hello").status, 202);
  answer(false);
  ASSERT_TRUE(eventually([&] { return answered("first"); })) << history().dump();
  const auto t0 = std::chrono::steady_clock::now();
  std::jthread command([&] {
    // The previous turn may still be landing: a busy session is asked again.
    Reply r;
    eventually([&] {
      r = call(port_, "POST", "/submit", nlohmann::json({{"input", "/hooks trust"}}).dump(), "", "",
               std::chrono::seconds(2));
      return r.status != 409;
    });
    EXPECT_EQ(r.status, 202) << "the command waits for the answer: " << r.body;
  });
  nlohmann::json asked;
  EXPECT_TRUE(eventually(
      [&] {
        auto open = newTrustQuestions();
        if (!open.empty()) asked = open.front();
        return !open.empty();
      },
      std::chrono::seconds(15)))
      << call(port_, "GET", "/events/replay").body;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  if (asked.is_null()) return;
  asked_.insert(asked.value("id", ""));
  EXPECT_EQ(call(port_, "POST", "/approve",
                 nlohmann::json{{"id", asked["id"]}, {"allow", true}, {"session", false}, {"persist", true}}.dump())
                .status,
            204);
  command.join();
  ASSERT_TRUE(eventually([&] { return noticed("this workspace's hooks are trusted"); }));
}

}  // namespace
}  // namespace qm::servetest
