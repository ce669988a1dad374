// Skills through the real program: `quillmot serve` on the scripted model,
// driven over HTTP. A switch made with "/skills" reaches the runtime built at
// the next start; the model's skill tools read, run and install skills.
#include <signal.h>
#include <sys/wait.h>

#include <functional>
#include <optional>
#include <set>

#include "serve_fixture_test.h"

namespace qm {
namespace {

using servetest::call;
using servetest::eventually;
using testing::ScriptedTurn;
using json = nlohmann::json;

class ServeSkills : public servetest::ServeFixture {
 protected:
  void restart() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    fs::remove(tmp_.Path() / "port");
    start();
  }

  // Every event of the pane so far, in order.
  std::vector<json> events() {
    std::vector<json> out;
    auto r = call(port_, "GET", "/events/replay");
    auto j = json::parse(r.body, nullptr, false);
    std::function<void(const json&)> walk = [&](const json& v) {
      if (v.is_object()) {
        if (v.contains("kind") && v["kind"].is_string()) out.push_back(v);
        for (const auto& [k, child] : v.items()) walk(child);
      } else if (v.is_array()) {
        for (const auto& child : v) walk(child);
      }
    };
    if (!j.is_discarded()) walk(j);
    return out;
  }

  std::optional<std::string> waitNotice(const std::string& prefix) {
    std::optional<std::string> found;
    eventually([&] {
      for (const json& e : events()) {
        const std::string text = e.value("text", "");
        if (e["kind"] == "notice" && text.starts_with(prefix)) {
          found = text;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  void post(const std::string& input) {
    auto r = call(port_, "POST", "/submit", json({{"input", input}}).dump());
    ASSERT_EQ(r.status, 202) << input << ": " << r.body;
  }

  // The system prompt and tool names of the n-th model request (from 0).
  struct sent {
    std::string system;
    std::set<std::string> tools;
    json messages;
  };
  sent request(size_t n) {
    sent out;
    auto reqs = provider_.Requests();
    if (n >= reqs.size()) return out;
    json body = json::parse(reqs[n].body, nullptr, false);
    if (body.is_discarded()) return out;
    out.messages = body.value("messages", json::array());
    for (const json& m : out.messages)
      if (m.value("role", "") == "system" && m["content"].is_string()) out.system += m["content"].get<std::string>();
    for (const json& t : body.value("tools", json::array())) out.tools.insert(t["function"].value("name", ""));
    return out;
  }
};

// "/skills disable explore" writes a project switch; the runtime built at
// the next start leaves the skill out of the index and its tool out of the
// registry, and "/skills enable explore" brings both back after another.
TEST_F(ServeSkills, AProjectSwitchReachesTheRuntimeBuiltAtTheNextStart) {
  provider_.Enqueue(ScriptedTurn().Text("before"));
  submit("hello", "before");
  sent first = request(0);
  EXPECT_NE(first.system.find("\n- explore "), std::string::npos) << first.system;
  EXPECT_TRUE(first.tools.contains("explore"));

  post("/skills disable explore");
  ASSERT_TRUE(waitNotice("disabled skill explore in this project — restart or refresh the session"));
  restart();

  provider_.Enqueue(ScriptedTurn().Text("after"));
  submit("hello again", "after");
  sent second = request(1);
  EXPECT_EQ(second.system.find("\n- explore "), std::string::npos) << second.system;
  EXPECT_NE(second.system.find("\n- research "), std::string::npos);
  EXPECT_FALSE(second.tools.contains("explore"));
  EXPECT_TRUE(second.tools.contains("research"));

  post("/skills enable explore");
  ASSERT_TRUE(waitNotice("enabled skill explore in this project"));
  restart();
  provider_.Enqueue(ScriptedTurn().Text("back"));
  submit("and again", "back");
  sent third = request(2);
  EXPECT_NE(third.system.find("\n- explore "), std::string::npos);
  EXPECT_TRUE(third.tools.contains("explore"));
}

}  // namespace
}  // namespace qm
