// The sub-agent program tests' fixture: the real `quillmot serve` on a
// scripted model that tells the parent's requests from the children's, and
// the pane's live event stream.
#pragma once

#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "serve_fixture_test.h"

namespace qm::servetest {

using Json = nlohmann::json;
using qm::testing::Request;
using qm::testing::ResponseWriter;

// Parent and children ask the same scripted server; a request is a child's
// when its system prompt is a sub-agent's.
class routedModel {
 public:
  using Turn = std::function<ScriptedTurn(const std::string& body)>;
  explicit routedModel(ScriptedProviderServer& server) {
    server.HTTP().SetHandler([this](const Request& req, ResponseWriter& w) {
      const bool child = req.body.find("sub-agent invoked by a parent coding agent") != std::string::npos;
      Turn next;
      {
        std::lock_guard l(mu_);
        auto* q = child ? &children_ : &parents_;
        (child ? childBodies_ : parentBodies_).push_back(req.body);
        if (child) {
          for (auto& [marker, turns] : marked_) {
            if (req.body.find(marker) == std::string::npos) continue;
            q = &turns;
            break;
          }
        }
        if (!q->empty()) {
          next = std::move(q->front());
          q->pop_front();
        }
      }
      ScriptedTurn turn = next ? next(req.body) : ScriptedTurn().Text(child ? "child: nothing scripted" : "nothing scripted");
      turn.ResponseFor(req)(req, w);
    });
  }
  void parent(Turn t) {
    std::lock_guard l(mu_);
    parents_.push_back(std::move(t));
  }
  void child(Turn t) {
    std::lock_guard l(mu_);
    children_.push_back(std::move(t));
  }
  // A child whose request holds the marker (its prompt's) takes these turns, in order.
  void childWith(const std::string& marker, Turn t) {
    std::lock_guard l(mu_);
    for (auto& [m, turns] : marked_) {
      if (m != marker) continue;
      turns.push_back(std::move(t));
      return;
    }
    marked_.emplace_back(marker, std::deque<Turn>{std::move(t)});
  }
  static Turn tool(std::string id, std::string name, std::string args) {
    return [=](const std::string&) {
      return ScriptedTurn().ToolUse(id, name, {args}).StopReason("tool_use");
    };
  }
  static Turn text(std::string t) {
    return [=](const std::string&) { return ScriptedTurn().Text(t); };
  }
  std::vector<std::string> parentBodies() {
    std::lock_guard l(mu_);
    return parentBodies_;
  }
  std::vector<std::string> childBodies() {
    std::lock_guard l(mu_);
    return childBodies_;
  }

 private:
  std::mutex mu_;
  std::deque<Turn> parents_, children_;
  std::vector<std::pair<std::string, std::deque<Turn>>> marked_;
  std::vector<std::string> parentBodies_, childBodies_;
};

class SubagentServeTest : public ServeFixture {
 protected:
  void SetUp() override {
    ServeFixture::SetUp();
    ASSERT_EQ(call(port_, "POST", "/tool-approval-mode", R"({"mode":"yolo"})").status, 204);
  }
  // The meta files of every saved run under the state home.
  std::vector<fs::path> metas() {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(home_, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.starts_with("sa_") && name.ends_with(".meta.json")) out.push_back(it->path());
    }
    return out;
  }
  static Json readJSON(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return Json::parse(s.str(), nullptr, false);
  }
  // The tool events of the call id, from the replay of the stream.
  std::vector<Json> replayTool(const std::string& id) {
    std::vector<Json> out;
    const Json replay = Json::parse(call(port_, "GET", "/events/replay").body, nullptr, false);
    if (!replay.is_object()) return out;
    for (const auto& f : replay["frames"])
      if (f.contains("tool") && f["tool"].value("id", "") == id) out.push_back(f);
    return out;
  }
  void restart() {
    fs::remove(tmp_.Path() / "port");
    start();
    ASSERT_EQ(call(port_, "POST", "/tool-approval-mode", R"({"mode":"yolo"})").status, 204);
  }
  routedModel model_{provider_};
};

}  // namespace qm::servetest
