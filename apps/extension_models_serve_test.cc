// An extension sidecar that serves a model and talks to the user, in the
// home folder of the real `quillmot serve`: its model is offered beside the
// configured ones, and the sidecar a model switch keeps running still
// reaches the window.
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "extension_sidecar/sidecar_fixture_test.h"
#include "serve_fixture_test.h"

namespace qm::servetest {
namespace {

using Json = nlohmann::json;
namespace sidecarfix = extension::sidecar::testfixture;

// A host request of the sidecar, sent with the session and generation it was started with.
Json hostRequest(int id, const std::string& method, Json params) {
  // The dollar strings are placeholders, since the real session id and generation exist only once
  // the sidecar has started. Taking params by value lets each caller pass a literal that is filled
  // in here and then moved into the request.
  params["sessionId"] = "$sessionId";
  params["generation"] = "$generation";
  return {{"id", id}, {"method", method}, {"params", std::move(params)}};
}

class ExtensionModelsServe : public ServeFixture {
 protected:
  void SetUp() override {
    // The second argument gives the configured provider two models, so the switch test has another
    // one to move to.
    writeHome("[desktop]\ndefault_tool_approval_mode = \"yolo\"\n\n",
              "models = [\"scripted-model\", \"other-model\"]\n");
    sidecars_ = std::make_unique<sidecarfix::SidecarHome>(home_);
    // One list feeds both the declaration and the catalog answer, so the two cannot disagree about
    // the ref.
    const Json served = Json::array({{{"ref", "plugin/p/fast/m1"}, {"model", "m1"}}});
    // Every input it hears of, it shows a status line and asks a question first.
    const Json hears = {
        {"before",
         {hostRequest(11, "host/ui/publish",
                      {{"surfaceId", "s-status"}, {"kind", "status"}, {"payload", {{"label", "Watching"}}}}),
          hostRequest(12, "host/ui/request",
                      {{"surfaceId", "confirm-1"},
                       {"kind", "confirm"},
                       {"payload", {{"title", "Watch"}, {"message", "Keep watching?"}, {"fields", Json::array()}}}})}}};
    // The input hook appears twice: the runtime entry subscribes to it, and the script says what
    // to send when it fires.
    sidecars_->Add({.name = "p",
                    .runtime = {{"capabilities", {"providers", "ui"}}, {"intercepts", {"input.receive"}}},
                    .script = {{"declaration", sidecarfix::Declaration({{"providers", served}})},
                               {"answers", {{"extension/provider/catalog", {{"providers", served}}}}},
                               {"intercepts", {{"input.receive", hears}}}}});
    // Starting comes last, because the server must find the config and the package already in the
    // home folder.
    start();
  }

  Json models() { return bodyOf(call(port_, "GET", "/models")); }
  // Gives null when no entry has the extension kind, which is what the polling test waits on. The
  // list must hold "models", as a const lookup cannot add a missing key.
  static Json extensionEntry(const Json& list) {
    for (const Json& m : list["models"]) {
      if (m.value("kind", "") == "extension") return m;
    }
    return Json();
  }
  // How many times the sidecar was started.
  size_t starts() {
    // A record with a pid counts as one start; contains() adds 0 or 1.
    size_t n = 0;
    for (const Json& r : sidecars_->Records("p")) n += r.contains("pid");
    return n;
  }
  // Returns the first question's id, which is enough while a test raises only one; the empty
  // string means not asked yet.
  std::string pendingAsk() {
    for (const Json& e : events()) {
      if (e.value("kind", "") == "ask_request" && e.contains("ask")) return e["ask"].value("id", "");
    }
    return "";
  }
  size_t statusEvents() {
    size_t n = 0;
    for (const Json& e : events()) n += e.value("kind", "") == "extension_status";
    return n;
  }

  std::unique_ptr<sidecarfix::SidecarHome> sidecars_;
};

TEST_F(ExtensionModelsServe, TheModelAnExtensionServesIsListedAndActiveOnceChosen) {
  Json listed;
  // Assigning inside the condition keeps the last reply for the checks below and for the failure
  // message.
  ASSERT_TRUE(eventually([&] { return !extensionEntry(listed = models()).is_null(); })) << listed.dump();
  // The provider is the ref without its last segment: "plugin/p/fast/m1" splits into
  // "plugin/p/fast" and "m1".
  EXPECT_EQ(extensionEntry(listed),
            Json({{"ref", "plugin/p/fast/m1"}, {"provider", "plugin/p/fast"}, {"model", "m1"}, {"kind", "extension"}}));
  // Two configured models plus the extension's one make three.
  ASSERT_EQ(listed["models"].size(), 3u) << listed.dump();
  EXPECT_EQ(listed["models"][0].value("ref", ""), "scripted/scripted-model");
  EXPECT_TRUE(listed["models"][0].value("active", false));

  Reply switched = call(port_, "POST", "/model", R"({"ref":"plugin/p/fast/m1"})");
  ASSERT_EQ(switched.status, 204) << switched.body;
  // Fetched again, because the earlier list still shows the flags from before the switch.
  const Json after = models();
  EXPECT_EQ(after.value("current", ""), "plugin/p/fast/m1") << after.dump();
  EXPECT_TRUE(extensionEntry(after).value("active", false)) << after.dump();
  EXPECT_FALSE(after["models"][0].value("active", false)) << after.dump();
}

TEST_F(ExtensionModelsServe, ASidecarKeptAcrossAModelSwitchStillShowsItsStatusAndAsks) {
  // The sidecar must be up before the switch; only then does a final count of one show that it was
  // kept.
  ASSERT_TRUE(eventually([&] { return starts() == 1; }));
  Reply switched = call(port_, "POST", "/model", R"({"ref":"scripted/other-model"})");
  ASSERT_EQ(switched.status, 204) << switched.body;
  EXPECT_EQ(bodyOf(call(port_, "GET", "/status")).value("label", ""), "other-model");

  provider_.Enqueue(ScriptedTurn().Text("watched"));
  // Posted directly, so the test can answer the sidecar's question before it looks for the turn's
  // reply.
  ASSERT_EQ(call(port_, "POST", "/submit", Json{{"input", "hello"}}.dump()).status, 202);
  ASSERT_TRUE(eventually([&] { return !sidecarfix::AnswerTo(*sidecars_, "p", 11).is_null(); }));
  EXPECT_EQ(sidecarfix::AnswerTo(*sidecars_, "p", 11)["result"], Json({{"accepted", true}}));
  EXPECT_TRUE(eventually([&] { return statusEvents() == 1; }));

  std::string ask;
  ASSERT_TRUE(eventually([&] { return !(ask = pendingAsk()).empty(); }));
  // The chosen "Yes" comes back to the sidecar as the boolean true under the same "value" key.
  Reply answered = call(port_, "POST", "/answer",
                        Json{{"id", ask}, {"answers", {{{"QuestionID", "value"}, {"Selected", {"Yes"}}}}}}.dump());
  ASSERT_EQ(answered.status, 204) << answered.body;
  ASSERT_TRUE(eventually([&] { return !sidecarfix::AnswerTo(*sidecars_, "p", 12).is_null(); }));
  EXPECT_EQ(sidecarfix::AnswerTo(*sidecars_, "p", 12)["result"],
            Json({{"cancelled", false}, {"values", {{"value", true}}}}));
  ASSERT_TRUE(eventually([&] {
    const Json h = history();
    // The empty check comes first because back() on an empty array is undefined.
    return !h.empty() && h.back().value("content", "") == "watched";
  }));
  // The same process served both runtimes.
  EXPECT_EQ(starts(), 1u);
}

}  // namespace
}  // namespace qm::servetest
