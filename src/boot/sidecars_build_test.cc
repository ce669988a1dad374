// Real extension sidecars (the scripted qm_test_sidecar) installed in the
// home folder of a runtime build: they start with the runtime, rewrite its
// prompt, rule on its input and events, ask through its controller, and
// never outlive a build that fails.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "boot/build.h"
#include "boot/build_fixture_test.h"
#include "boot/extension_sidecars.h"
#include "boot/rebuild.h"
#include "boot/register.h"
#include "boot/runtime_owner.h"
#include "config/test_env.h"
#include "event/recording_sink_test.h"
#include "extension_sidecar/sidecar_fixture_test.h"
#include "testing/provider_server.h"

namespace qm::boot {
namespace {

namespace fs = std::filesystem;
using extension::sidecar::testfixture::json;
using extension::sidecar::testfixture::PackageSpec;
using extension::sidecar::testfixture::SidecarHome;
using qm::testing::ScriptedProviderServer;
using qm::testing::ScriptedTurn;
using qm::testing::WriteFile;

// The pids of this process's children that are still running.
std::vector<int> runningSidecarChildren() {
  std::vector<int> out;
  // Counts children of the whole test process, whatever started them. Callers therefore compare
  // with a count taken before their build instead of expecting zero.
  const std::string self = std::to_string(::getpid());
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "stat");
    std::string line;
    // Entries that are no process, and processes that ended since the listing, give no line and
    // are skipped.
    if (!std::getline(in, line)) continue;
    // The second field is the program's name in parentheses and may hold spaces or parentheses
    // itself, so the last one is looked for. In "12 (a) b) S 7" the text after it starts at "S 7":
    // the state, then the parent's pid.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    // A zombie has ended and waits only to be reaped, so it does not count as running.
    if (ppid == self && state != "Z") out.push_back(std::stoi(e.path().filename().string()));
  }
  return out;
}

// Polls on the calling thread, so the predicate runs many times and must bear that. The closing
// call after the limit catches a condition that came true during the last sleep.
template <class Pred>
bool sidecarEventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

PackageSpec guardPackage() { return extension::sidecar::testfixture::GuardPackage(); }

// Runs each test against a scripted model server and a home folder into which it installs sidecar
// packages. Packages have to be added before the build that should start them. Sidecars work in
// processes of their own, so what they cause is mostly waited for by polling and not read at once.
class SidecarBuildTest : public testfixture::BuildFixture {
 protected:
  SidecarBuildTest() : BuildFixture({.git = true, .keyEnv = "QM_SIDECAR_KEY"}) {}
  void SetUp() override {
    BuildFixture::SetUp();
    writeScriptedConfig("", "", "openai");
  }

  Options options() {
    Options o = BuildFixture::options();
    // The approval mode lets tool calls through, so a call that is stopped in these tests was
    // stopped by a sidecar and not by a missing approval.
    o.HeadlessApprovalMode = "yolo";
    return o;
  }

  std::vector<event::Event> notices(std::string_view text) {
    std::vector<event::Event> out;
    for (auto& e : sink_->Events()) {
      if (e.Kind == event::Kind::kNotice && e.Text == text) out.push_back(e);
    }
    return out;
  }
  // True once the sink holds the end of one turn, whichever it was. A test that waits for a later
  // turn needs a fresh sink first, or the wait ends at once.
  bool turnDone() {
    for (const auto& e : sink_->Events()) {
      if (e.Kind == event::Kind::kTurnDone) return true;
    }
    return false;
  }
  // Null as long as the sidecar has recorded no answer for that request, which makes it usable as
  // a polling condition.
  json answerTo(std::string_view plugin, int id) { return extension::sidecar::testfixture::AnswerTo(home_, plugin, id); }

  // Initialised during construction, after the base class and before SetUp, so the home folder's
  // path must be known by then.
  SidecarHome home_{quillmotHome()};
};

TEST_F(SidecarBuildTest, TheGuardRewritesThePromptOffersItsActionAndAsksThroughTheController) {
  home_.Add(guardPackage());
  // The model's first answer asks for a shell call; the second ends the turn after the result of
  // that call went back to it.
  server_.Enqueue(ScriptedTurn().ToolUse("t1", "bash", {R"({"command":"touch ran.txt"})"}).StopReason("tool_use"));
  server_.Enqueue(ScriptedTurn().Text("hello").Usage(10, 2));
  auto built = BuildRuntime(Background(), options());
  ASSERT_TRUE(built) << built.error().Message();
  auto c = built->Controller;
  ASSERT_TRUE(built->Extensions && built->Extensions->Client("guard"));
  ASSERT_TRUE(built->Dispatcher);
  ASSERT_TRUE(built->ExtensionUI);
  // Kept now, because the client that knows the pid may be gone after the close, when the process
  // itself is looked for.
  const int pid = built->Extensions->Client("guard")->Pid();

  // The owner of "system_prompt" appended its line, and sessions start with it.
  EXPECT_TRUE(built->SystemPrompt.ends_with("\nGuarded: no shell.")) << built->SystemPrompt;
  EXPECT_EQ(c->Queries().SystemPrompt(), built->SystemPrompt);
  ASSERT_FALSE(c->History().empty());
  EXPECT_EQ(c->History().front().Content, built->SystemPrompt);

  // The request made while the build ran became a question of the controller.
  std::string askID;
  ASSERT_TRUE(sidecarEventually([&] {
    for (const auto& e : sink_->Events()) {
      if (e.Kind == event::Kind::kAskRequest) askID = e.Ask.ID;
    }
    return !askID.empty();
  }));
  // Still unanswered, so the answer checked below can come only from the question being answered
  // through the controller.
  EXPECT_TRUE(answerTo("guard", 77).is_null());
  c->Approvals().AnswerQuestion(askID, {{.QuestionID = "value", .Selected = {"Yes"}}});
  ASSERT_TRUE(sidecarEventually([&] { return !answerTo("guard", 77).is_null(); }));
  // The choice "Yes" of the confirmation arrives at the sidecar as the boolean true under the
  // question's own ID.
  EXPECT_EQ(answerTo("guard", 77)["result"], json({{"cancelled", false}, {"values", {{"value", true}}}}));

  // The action it declared is listed and reaches it.
  const auto actions = c->ExtensionAdmin().ExtensionActions();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0], (control::ExtensionActionView{"guard", "open", "Open", "/guard:open"}));
  auto opened = c->ExtensionAdmin().InvokeExtensionAction(Background(), "/guard:open", {});
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(*opened, "guard opened");
  // Each breaks the form in its own way: no slash and no colon, no leading slash, an empty plugin
  // name, a capital letter and an underscore in the action.
  for (std::string_view bad : {"x", "guard:open", "/:open", "/guard:Open", "/guard:op_en"}) {
    auto r = c->ExtensionAdmin().InvokeExtensionAction(Background(), bad, {});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "invalid extension action name \"" + std::string(bad) +
                                       "\": want /<plugin>:<action>");
  }

  // The first request's system message is the rewritten prompt; the model's
  // bash call is blocked before it runs.
  c->Lifecycle().switching().EnsureSessionPath();
  c->Submission().Submit(control::FrontEndTurnRequest("hi"));
  ASSERT_TRUE(sidecarEventually([&] { return turnDone(); }, std::chrono::seconds(30)));
  // One request for the input and one that carries the result of the shell call back.
  ASSERT_EQ(server_.Requests().size(), 2u);
  const json body = json::parse(server_.Requests()[0].body);
  ASSERT_EQ(body["messages"][0]["role"], "system");
  EXPECT_TRUE(body["messages"][0]["content"].get<std::string>().ends_with("\nGuarded: no shell."));
  // The block does not end the turn: its reason takes the place of the tool's output, so the model
  // reads why nothing ran.
  EXPECT_NE(server_.Requests()[1].body.find("blocked: no shell here"), std::string::npos)
      << server_.Requests()[1].body;
  EXPECT_FALSE(fs::exists(ws_ / "ran.txt"));

  // The published status names the plugin as active.
  auto published = publishedExtensions(built->RuntimeOwner);
  ASSERT_TRUE(published && published->Status);
  // Stays false when the component is missing altogether, so a status that does not name the
  // plugin fails the test too.
  bool active = false;
  for (const auto& comp : published->Status->Components) {
    if (comp.ID == "plugin/guard") active = comp.State == extension::kStateActive;
  }
  EXPECT_TRUE(active);

  built->Close();
  // The process is checked as well, since a closed runtime alone does not show that its sidecar
  // ended.
  EXPECT_TRUE(extension::sidecar::testfixture::WaitGone(pid));
}

TEST_F(SidecarBuildTest, InputAndFrontEndRulingsAndTheAuditsBehindThem) {
  // The sidecar answers the input point with a replacement text, so whatever is submitted has to
  // reach the model as "rewritten".
  home_.Add({.name = "inputs",
             .runtime = {{"intercepts", {"input.receive"}}},
             .script = {{"intercepts",
                         {{"input.receive", {{"result", {{"decision", "replace"}, {"replacement", {{"text", "rewritten"}}}}}}}}}}});
  server_.Enqueue(ScriptedTurn().Text("ok").Usage(1, 1));
  auto built = BuildRuntime(Background(), options());
  ASSERT_TRUE(built) << built.error().Message();
  auto c = built->Controller;
  c->Lifecycle().switching().EnsureSessionPath();
  c->Submission().Submit(control::FrontEndTurnRequest("original text"));
  ASSERT_TRUE(sidecarEventually([&] { return turnDone(); }));
  ASSERT_EQ(server_.Requests().size(), 1u);
  EXPECT_NE(server_.Requests()[0].body.find("rewritten"), std::string::npos);
  // Together with the check above this shows a replacement: an input that was merely extended
  // would still contain the first text.
  EXPECT_EQ(server_.Requests()[0].body.find("original text"), std::string::npos);

  // Run budgets and workspace mutations pass the front-end sink to the caller's.
  auto* budget = dynamic_cast<event::RunBudgetSink*>(c->sink().get());
  // The sink's further interfaces are found by a cast at run time. A front-end sink that wraps the
  // caller's must offer them itself, or such records would be lost on the way.
  ASSERT_TRUE(budget);
  budget->RecordRunBudget({});
  EXPECT_TRUE(sidecarEventually([&] {
    auto log = sink_->Log();
    return std::find(log.begin(), log.end(), "run_budget") != log.end();
  }));
  EXPECT_TRUE(dynamic_cast<event::WorkspaceMutationSink*>(c->sink().get()));
  built->Close();
}

TEST_F(SidecarBuildTest, ABlockedInputRunsNoTurnAndABlockingEventStrategyDropsEveryEvent) {
  // Intercepting front-end events is joined here with the claim to their replacement slot, which
  // makes this sidecar the one that decides on each event for the window.
  home_.Add({.name = "quiet",
             .runtime = {{"intercepts", {"input.receive", "frontend.event"}}, {"replaces", {"frontend_events"}}},
             .script = {{"intercepts",
                         {{"input.receive", {{"result", {{"decision", "block"}, {"reason", "not today"}}}}},
                          {"frontend.event", {{"result", {{"decision", "block"}, {"reason", "hidden"}}}}}}}}});
  auto built = BuildRuntime(Background(), options());
  ASSERT_TRUE(built) << built.error().Message();
  auto c = built->Controller;
  // Counted after the build, so events recorded while it ran do not disturb the comparison.
  const size_t before = sink_->Events().size();
  // Events bound for the front end are suppressed, each one.
  for (int i = 0; i < 3; ++i) c->notice(event::Level::kInfo, "shown " + std::to_string(i));
  EXPECT_EQ(sink_->Events().size(), before);
  built->Close();

  // Without the event strategy the block of the input is seen once, and no turn ran.
  sink_ = std::make_shared<event::RecordingSink>();
  // The same package name as before, now without the front-end point and its slot. Otherwise the
  // notice about the blocked turn would itself be suppressed.
  home_.Add({.name = "quiet",
             .runtime = {{"intercepts", {"input.receive"}}},
             .script = {{"intercepts", {{"input.receive", {{"result", {{"decision", "block"}, {"reason", "not today"}}}}}}}}});
  auto again = BuildRuntime(Background(), options());
  ASSERT_TRUE(again) << again.error().Message();
  again->Controller->Lifecycle().switching().EnsureSessionPath();
  again->Controller->Submission().Submit(control::FrontEndTurnRequest("do it"));
  ASSERT_TRUE(sidecarEventually([&] { return !notices("Turn blocked by an extension.").empty(); }));
  // The first notice has already been seen; the pause gives a doubled one the time to arrive
  // before the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto blocked = notices("Turn blocked by an extension.");
  ASSERT_EQ(blocked.size(), 1u);
  EXPECT_EQ(blocked[0].Detail, "not today");
  // No answer was queued at the server, and none is needed: the input was stopped before a model
  // was asked.
  EXPECT_TRUE(server_.Requests().empty());
  again->Close();
}

TEST_F(SidecarBuildTest, FailedBuildsLeaveNoSidecarAndAFailedOptionalOneIsInactive) {
  struct failing {
    std::string name;
    std::vector<PackageSpec> packages;
    std::string want;  // the build's error begins with it; "" builds
  };
  PackageSpec second = guardPackage();
  second.name = "second";
  // The name stands in the package and in the declaration the sidecar sends, and both are changed
  // so that they agree. The claim to the system prompt stays, which is what makes the two packages
  // collide.
  second.script["declaration"]["name"] = "second";
  // Both packages end their process at the handshake. The flag alone decides whether that fails
  // the build or leaves the plugin inactive.
  PackageSpec required{.name = "needed", .runtime = {{"required", true}}, .script = {{"handshake", "exit"}}};
  PackageSpec optional{.name = "broken", .runtime = json::object(), .script = {{"handshake", "exit"}}};
  const std::vector<failing> cases = {
      {"two prompt owners", {guardPackage(), second}, "boot: extension: replacement slot \"system_prompt\""},
      {"a required sidecar that does not start", {guardPackage(), required}, "boot: "},
      {"an optional sidecar that does not start", {guardPackage(), optional}, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    SidecarHome home(dir() / tc.name);
    env().Set("QUILLMOT_HOME", home.HomeText());
    // Follows the change of the variable, so that folders worked out for the previous home are not
    // used for this case.
    config::InvalidateStorageDirs();
    // The fresh home has neither the scripted provider nor its key. Without these copies a build
    // could fail for a reason that has nothing to do with the sidecars.
    fs::copy_file(quillmotHome() / "config.toml", home.Home() / "config.toml");
    fs::copy_file(quillmotHome() / ".env", home.Home() / ".env");
    for (const auto& p : tc.packages) home.Add(p);
    const std::vector<int> childrenBefore = runningSidecarChildren();
    auto built = BuildRuntime(Background(), options());
    if (!tc.want.empty()) {
      ASSERT_FALSE(built);
      EXPECT_TRUE(built.error().Message().starts_with(tc.want)) << built.error().Message();
      // The count may fall below the earlier one when an older child ends meanwhile, hence the
      // comparison with at most. Processes take a moment to end, hence the wait.
      EXPECT_TRUE(sidecarEventually([&] { return runningSidecarChildren().size() <= childrenBefore.size(); }));
      continue;
    }
    ASSERT_TRUE(built) << built.error().Message();
    auto published = publishedExtensions(built->RuntimeOwner);
    ASSERT_TRUE(published && published->Status);
    std::map<std::string, std::pair<std::string, std::string>> states;
    // Keeps the state and the last diagnostic of each component. A component that is missing
    // yields two empty texts below and fails the comparison.
    for (const auto& comp : published->Status->Components) states[comp.ID] = {comp.State, comp.Diagnostics.empty() ? "" : comp.Diagnostics.back()};
    EXPECT_EQ(states["plugin/guard"].first, extension::kStateActive);
    EXPECT_EQ(states["plugin/broken"], std::make_pair(std::string(extension::kStateInactive),
                                                      std::string("runtime client not started")));
    built->Close();
    EXPECT_TRUE(sidecarEventually([&] { return runningSidecarChildren().size() <= childrenBefore.size(); }));
  }
}

// What one sidecar heard of the session points, in order: "event" or
// "intercept", the point and the payload's phase and path.
struct sessionHeard {
  std::string how, point, phase, path;
  bool operator==(const sessionHeard&) const = default;
};
std::ostream& operator<<(std::ostream& os, const sessionHeard& h) {
  return os << h.how << " " << h.point << " " << h.phase << " " << h.path;
}
std::vector<sessionHeard> sessionPointsHeard(const SidecarHome& home, std::string_view plugin) {
  std::vector<sessionHeard> out;
  for (const json& r : home.Records(plugin)) {
    // The records hold other things besides protocol frames, such as the pid of a start, and those
    // are passed over.
    if (!r.contains("frame") || !r["frame"].is_object()) continue;
    const json& f = r["frame"];
    const std::string method = f.value("method", "");
    if (method != "extension/event" && method != "extension/intercept") continue;
    const json& params = f["params"];
    const std::string point = params.value("event", "");
    if (!point.starts_with("session.")) continue;
    // A missing payload or field becomes an empty text, so an incomplete message shows up as a
    // difference in the comparison and not as an exception.
    const json payload = params.value("payload", json::object());
    out.push_back({method == "extension/event" ? "event" : "intercept", point, payload.value("phase", ""),
                   payload.value("sessionPath", "")});
  }
  return out;
}

// Claims the session policy slot and listens at all five session points. Points without a scripted
// answer do not hold the session up: with an empty object, saves and rotations go through and are
// merely recorded.
PackageSpec sessionPolicyPackage(std::string name, json intercepts) {
  return {.name = std::move(name),
          .runtime = {{"intercepts", {"session.start", "session.end", "session.save", "session.rotate", "session.load"}},
                      {"replaces", {"session_policy"}}},
          .script = {{"intercepts", std::move(intercepts)}}};
}

// The sequence number sets the chunk's place in the stream, independent of the order in which the
// frames are sent.
json servedStreamChunk(int64_t seq, json chunk) {
  return {{"method", "extension/provider/stream/chunk"},
          {"params", {{"streamId", "$stream"}, {"seq", seq}, {"chunk", std::move(chunk)}}}};
}

// A model a sidecar serves answers the program's turn: the catalog lists it
// beside the host's model, its chunks sent out of order reach the agent in
// order with their usage, and the accepted stream leaves an irreversible
// receipt owned by the plugin, so a resume is allowed but not clean.
TEST_F(SidecarBuildTest, AModelASidecarServesAnswersTheTurnInOrderAndLeavesItsReceipt) {
  const json served = json::array({{{"ref", "plugin/p/fast/m1"}, {"model", "m1"}}});
  // The numbers agree with each other: 5 prompt and 2 completion tokens make 7, and the prompt
  // splits into 1 cached and 4 uncached.
  const json usage = {{"promptTokens", 5},     {"completionTokens", 2}, {"totalTokens", 7},
                      {"cacheHitTokens", 1},   {"cacheMissTokens", 4},  {"reasoningTokens", 0}};
  // Sent as 2, 3, 1: the text " from p" and the usage have to wait until "Hello" arrives, and the
  // agent then reads "Hello from p". The end frame names 3 as the last number, so the receiver can
  // tell that the stream is complete.
  const json frames = {servedStreamChunk(2, {{"type", "text"}, {"text", " from p"}}),
                       servedStreamChunk(3, {{"type", "usage"}, {"usage", usage}}),
                       servedStreamChunk(1, {{"type", "text"}, {"text", "Hello"}}),
                       {{"method", "extension/provider/stream/end"},
                        {"params", {{"streamId", "$stream"}, {"lastSeq", 3}}}}};
  home_.Add({.name = "p",
             .runtime = {{"capabilities", {"providers"}}},
             .script = {{"declaration", extension::sidecar::testfixture::Declaration({{"providers", served}})},
                        {"answers", {{"extension/provider/catalog", {{"providers", served}}}}},
                        {"stream", {{"frames", frames}}}}});
  // Replaces the fixture's configuration. The default model becomes the sidecar's, while the
  // host's provider stays configured so that the catalog has both to list.
  WriteFile(quillmotHome() / "config.toml",
            "default_model = \"plugin/p/fast/m1\"\n\n[[providers]]\nname = \"local\"\nkind = \"openai\"\n"
            "base_url = \"" + server_.OpenAIBaseURL() +
                "\"\nmodel = \"scripted-model\"\napi_key_env = \"QM_SIDECAR_KEY\"\n");
  auto built = BuildRuntime(Background(), options());
  ASSERT_TRUE(built) << built.error().Message();
  auto c = built->Controller;
  EXPECT_EQ(c->Queries().ModelRef(), "plugin/p/fast/m1");
  ASSERT_TRUE(built->ProviderResolver);
  std::vector<std::string> refs;
  for (const auto& d : built->ProviderResolver->Catalog()) refs.push_back(d.Ref);
  EXPECT_NE(std::find(refs.begin(), refs.end(), "plugin/p/fast/m1"), refs.end());
  EXPECT_NE(std::find(refs.begin(), refs.end(), "local/scripted-model"), refs.end());
  auto resolved = built->ProviderResolver->Resolve({.Ref = "plugin/p/fast/m1", .Effort = std::nullopt});
  ASSERT_TRUE(resolved) << resolved.error().Message();
  EXPECT_EQ((*resolved)->Name(), "plugin");

  c->Lifecycle().switching().EnsureSessionPath();
  c->Submission().Submit(control::FrontEndTurnRequest("hi"));
  ASSERT_TRUE(sidecarEventually([&] { return turnDone(); }, std::chrono::seconds(30)));
  EXPECT_TRUE(server_.Requests().empty()) << "the host's own model was not asked";
  ASSERT_FALSE(c->History().empty());
  EXPECT_EQ(c->History().back().Role, "assistant");
  EXPECT_EQ(c->History().back().Content, "Hello from p");
  bool counted = false;
  for (const auto& e : sink_->Events()) {
    // One matching event is enough; further usage events with other numbers do not undo it.
    if (e.Kind == event::Kind::kUsage && e.Usage) counted |= e.Usage->PromptTokens == 5 && e.Usage->CompletionTokens == 2;
  }
  EXPECT_TRUE(counted);

  const auto opens = home_.Received("p", "extension/provider/stream/open");
  ASSERT_EQ(opens.size(), 1u);
  // The stream's ID is chosen by the host when it opens the stream, so the test reads it from what
  // the sidecar received and builds the receipt's key from it.
  const std::string streamID = opens[0]["params"].value("streamId", "");
  EXPECT_TRUE(streamID.starts_with("es_")) << streamID;
  const uint64_t gen = c->Lifecycle().generations().generation();
  auto receipt = built->RuntimeOwner->Receipts->Get("provider-submit:" + streamID);
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->Owner, "p");
  // The receipt carries the generation the controller runs on, which is what the assessment of a
  // resume below works with.
  EXPECT_EQ(receipt->Generation, gen);
  EXPECT_EQ(receipt->Class, extension::EffectClass::kIrreversible);
  const auto decision = c->Lifecycle().generations().assessResume();
  EXPECT_TRUE(decision.AllowResume);
  EXPECT_FALSE(decision.CleanRollback);
  EXPECT_TRUE(decision.HasIrreversible);
  EXPECT_TRUE(decision.Blocking.empty());
  // A stream that has ended must no longer be counted for its generation.
  EXPECT_EQ(built->RuntimeOwner->HostStreams->Count(gen), 0u);
  built->Close();
}

// The surface ID is made from the kind, so two steps of one kind address the same surface. The
// generation can be set to a number of its own, which the test uses for a publish that does not
// belong to the running build.
json uiPublishStep(int id, std::string kind, json payload, json generation = "$generation") {
  return {{"send",
           {{"id", id},
            {"method", "host/ui/publish"},
            {"params",
             {{"surfaceId", "s-" + kind},
              {"sessionId", "$sessionId"},
              {"generation", std::move(generation)},
              {"kind", kind},
              {"payload", std::move(payload)}}}}}};
}

// A sidecar's surfaces reach the window through the runtime: a status
// becomes an "extension_status" event, a card an "extension_surface", a
// credential in a notification arrives masked, a publish naming another
// generation is refused, and once the sidecar crashed its action fails so.
TEST_F(SidecarBuildTest, ASidecarsSurfacesReachTheWindowMaskedAndItsActionFailsOnceItCrashed) {
  const std::string key = "sk-abcdefghijklmnopqrstuvwxyz0123";
  home_.Add({.name = "p",
             .runtime = {{"intercepts", {"tool.before"}}, {"capabilities", {"ui"}}},
             .script = {{"declaration", extension::sidecar::testfixture::Declaration(
                                            {{"uiActions", {{{"actionId", "open"}, {"label", "Open"}}}}})},
                        {"after",
                         {uiPublishStep(1, "status", {{"label", "Indexing"}, {"severity", "info"}}),
                          uiPublishStep(2, "card", {{"title", "Card"}, {"text", "t"}}),
                          uiPublishStep(3, "notification", {{"title", "N"}, {"body", "your key " + key}, {"severity", "warn"}}),
                          uiPublishStep(4, "status", {{"label", "Elsewhere"}}, 424242)}},
                        {"answers", {{"extension/ui/action", {{"accepted", true}, {"message", "opened"}}}}}}});
  auto built = BuildRuntime(Background(), options());
  ASSERT_TRUE(built) << built.error().Message();
  auto c = built->Controller;
  // The fourth step is the last one sent; once it is answered, the three before it are expected to
  // be answered as well and are read without a further wait.
  ASSERT_TRUE(sidecarEventually([&] { return !answerTo("p", 4).is_null(); }));
  for (int id : {1, 2, 3}) EXPECT_EQ(answerTo("p", id)["result"], json({{"accepted", true}})) << id;
  // The refusal is an ordinary result with accepted false and not a protocol error.
  EXPECT_EQ(answerTo("p", 4)["result"], json({{"accepted", false}}));

  std::vector<std::pair<event::Kind, std::string>> seen;
  std::string body;
  for (const auto& e : sink_->Events()) {
    if (!e.Extension) continue;
    seen.emplace_back(e.Kind, e.Extension->Kind);
    if (e.Extension->Notification) body = e.Extension->Notification->Body;
    if (e.Extension->Status) {
      // The refused publish would have shown "Elsewhere" here.
      EXPECT_EQ(e.Extension->Status->Label, "Indexing");
    }
  }
  const std::vector<std::pair<event::Kind, std::string>> want = {{event::Kind::kExtensionStatus, "status"},
                                                                 {event::Kind::kExtensionSurface, "card"},
                                                                 {event::Kind::kExtensionSurface, "notification"}};
  // Four publishes and three events, in the order they were sent. The comparison of the whole list
  // also catches an event for the refused one.
  EXPECT_EQ(seen, want);
  EXPECT_EQ(body, "your key ****");

  auto acted = c->ExtensionAdmin().InvokeExtensionAction(Background(), "/p:open", {});
  ASSERT_TRUE(acted) << acted.error().Message();
  ASSERT_TRUE(built->Extensions && built->Extensions->Client("p"));
  const int pid = built->Extensions->Client("p")->Pid();
  // The signal cannot be handled, so the process ends without the orderly shutdown and the host
  // has to notice the loss by itself.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // The host may learn of the death a little later, so the action is called again until its error
  // speaks of the crash; other outcomes before that are accepted.
  ASSERT_TRUE(sidecarEventually([&] {
    auto r = c->ExtensionAdmin().InvokeExtensionAction(Background(), "/p:open", {});
    return !r && r.error().Message().find("extension sidecar p crashed") != std::string::npos;
  })) << [&] {
    auto r = c->ExtensionAdmin().InvokeExtensionAction(Background(), "/p:open", {});
    return r ? *r : r.error().Message();
  }();
  // Just the call made before the kill arrived. None of the repeated ones was recorded by the
  // sidecar.
  EXPECT_EQ(home_.Received("p", "extension/ui/action").size(), 1u);
  built->Close();
}

// The session's start, saves, rotation and end reach the sidecars, and the
// owner of "session_policy" rules before a save, a rotation and after a resume.
TEST_F(SidecarBuildTest, SessionPointsAreAnnouncedAndThePolicyRulesOnSavesRotationsAndResumes) {
  // No probes: a section they completed before the turn would change the
  // system message and make the turn's first step a whole save.
  writeScriptedConfig("[environment]\nenabled = false\n", "", "openai");
  // An empty script: this first policy owner objects to nothing, so the list below is the full
  // course of a session that is not held up.
  home_.Add(sessionPolicyPackage("sessions", json::object()));
  server_.Enqueue(ScriptedTurn().Text("hello").Usage(1, 1));
  auto built = BuildRuntime(Background(), options());
  ASSERT_TRUE(built) << built.error().Message();
  auto c = built->Controller;
  c->Lifecycle().switching().EnsureSessionPath();
  const std::string first = c->SessionPath();
  c->Submission().Submit(control::FrontEndTurnRequest("hi"));
  ASSERT_TRUE(sidecarEventually([&] { return turnDone(); }));
  // An Error tests true when it holds a failure, so a false value means that the save went
  // through.
  ASSERT_FALSE(c->Snapshot());
  ASSERT_FALSE(c->Lifecycle().switching().NewSession());
  const std::string second = c->SessionPath();
  ASSERT_NE(second, first);
  c->Close();
  // Each save is first put to the policy owner for a ruling and then announced as an event, both
  // with the session's path.
  const std::vector<sessionHeard> save = {{"intercept", "session.save", "save", first},
                                          {"event", "session.save", "save", first}};
  // The new session's files, made before its first input is taken.
  std::vector<sessionHeard> want = save;
  want.push_back({"event", "session.start", "start", first});
  // The turn's own save (its answer went to the event log before it was
  // shown, appended), then the one asked for, then NewSession's.
  for (int i = 0; i < 3; ++i) want.insert(want.end(), save.begin(), save.end());
  // Together with the part above this makes 14 entries: 2 for the first save, 1 start, 6 for three
  // saves and 5 here. The rotation is ruled on before the old session ends and the new one starts.
  // The second session closes without a save, as it had no turn.
  const std::vector<sessionHeard> rest = {{"intercept", "session.rotate", "rotate", first},
                                          {"event", "session.rotate", "rotate", first},
                                          {"event", "session.end", "end", first},
                                          {"event", "session.start", "start", second},
                                          {"event", "session.end", "end", second}};
  want.insert(want.end(), rest.begin(), rest.end());
  // Waits for at least that many, so entries in excess do not stall the wait and are caught by the
  // exact comparison after it.
  ASSERT_TRUE(sidecarEventually([&] { return sessionPointsHeard(home_, "sessions").size() >= want.size(); }));
  EXPECT_EQ(sessionPointsHeard(home_, "sessions"), want);
  built->Close();

  // A policy that refuses: no save is written, the session is not cleared,
  // and a resume stands with a warning.
  sink_ = std::make_shared<event::RecordingSink>();
  // Two ways to object: saves and rotations get a block with a reason, while the load point
  // answers with a protocol error. The error is expected to be reported but not to stop the
  // resume.
  home_.Add(sessionPolicyPackage(
      "sessions", {{"session.save", {{"result", {{"decision", "block"}, {"reason", "read only"}}}}},
                   {"session.rotate", {{"result", {{"decision", "block"}, {"reason", "keep this one"}}}}},
                   {"session.load", {{"error", {{"code", -32000}, {"message", "no loading"}}}}}}));
  server_.Enqueue(ScriptedTurn().Text("again").Usage(1, 1));
  auto strict = BuildRuntime(Background(), options());
  ASSERT_TRUE(strict) << strict.error().Message();
  c = strict->Controller;
  c->Lifecycle().switching().EnsureSessionPath();
  const std::string kept = c->SessionPath();
  c->Submission().Submit(control::FrontEndTurnRequest("hi"));
  ASSERT_TRUE(sidecarEventually([&] { return turnDone(); }));
  Error saved = c->Snapshot();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved.Message(), "extension sessions blocked session.save: read only");
  // The ruling comes before the write, so a refused save leaves no transcript behind, not even an
  // empty one.
  EXPECT_FALSE(fs::exists(kept));
  Error cleared = c->Lifecycle().switching().ClearSession();
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared.Message(), "extension sessions blocked session.rotate: keep this one");
  // A refused rotation leaves the controller on its session, and the same path goes into the
  // resume below.
  EXPECT_EQ(c->SessionPath(), kept);
  // The resume succeeds although the policy owner failed. What remains of the failure is the
  // single warning collected afterwards.
  ASSERT_FALSE(c->Lifecycle().switching().Resume(c->executor()->Session(), kept));
  EXPECT_EQ(c->SessionPath(), kept);
  std::vector<event::Event> warned;
  for (const auto& e : sink_->Events()) {
    if (e.Kind == event::Kind::kNotice && e.Text.starts_with("Extension session policy failed at session.load: ")) {
      warned.push_back(e);
    }
  }
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].Level, event::Level::kWarn);
  EXPECT_NE(warned[0].Text.find("extension sessions failed at session.load"), std::string::npos) << warned[0].Text;
  strict->Close();
}

// A request the sidecar makes while the build runs, in a build that fails
// after the sidecars started: the sidecar is answered with an error before
// it is closed, and no question ever reaches anyone.
TEST_F(SidecarBuildTest, AUIRequestOfABuildThatFailsAfterThePreflightIsRefused) {
  PackageSpec asker = guardPackage();
  asker.name = "asker";
  asker.script["declaration"]["name"] = "asker";
  // Its shutdown waits for the request's answer, so the answer is seen whatever the order.
  asker.script["shutdown"] = "afterAnswers";
  home_.Add(asker);
  const std::vector<int> childrenBefore = runningSidecarChildren();
  Options o = options();
  // Sidecars start before the model is resolved, so an unknown model makes the build fail at a
  // point where the request is already under way.
  o.Model = "nosuch/model";
  auto built = BuildRuntime(Background(), o);
  ASSERT_FALSE(built);
  EXPECT_NE(built.error().Message().find("nosuch/model"), std::string::npos) << built.error().Message();
  // Read without a wait: the failed build has closed the sidecar by now, and its shutdown was held
  // back until the answer had come.
  const json answer = answerTo("asker", 77);
  ASSERT_TRUE(answer.contains("error")) << answer.dump();
  EXPECT_FALSE(answer.contains("result"));
  for (const auto& e : sink_->Events()) EXPECT_NE(e.Kind, event::Kind::kAskRequest);
  EXPECT_TRUE(sidecarEventually([&] { return runningSidecarChildren().size() <= childrenBefore.size(); }));
}

// The plugins of the sidecar-only rebuild: "rewriter" and "watcher" only
// intercept, "panel" only offers UI, "bridge" offers a model and an MCP
// server (several kinds at once), "needed" is required and never starts.
PackageSpec subgraphPackage(std::string_view name, std::string version = "1.0.0") {
  const auto provides = [](std::string_view kind, std::string_view id) {
    return json{{"namespace", "acme"}, {"kind", kind}, {"id", id}, {"version", "1.0.0"}, {"schemaHash", "h"}};
  };
  // The version goes into the manifest. Installing the same name with a higher one is how a test
  // asks for a reload of that plugin.
  PackageSpec p{.name = std::string(name), .manifestVersion = std::move(version)};
  if (name == "rewriter") {
    p.runtime = {{"intercepts", {"tool.before"}}, {"replaces", {"system_prompt"}}};
    p.script = {{"intercepts", {{"system_prompt.build", {{"append", {{"field", "prompt"}, {"text", "\nRewritten."}}}}}}}};
  } else if (name == "watcher") {
    p.runtime = {{"intercepts", {"tool.after"}}};
  } else if (name == "panel") {
    p.runtime = {{"capabilities", {"ui"}}};
    p.extra = {{"provides", json::array({provides("ui", "panel")})}};
  } else if (name == "bridge") {
    // Declares a provider and an MCP server at once. Such a mixture is outside what a sidecar-only
    // rebuild handles, so this plugin forces the full one.
    p.extra = {{"provides", json::array({provides("provider", "fast"), provides("mcpserver", "docs")})}};
  } else if (name == "needed") {
    p.runtime = {{"intercepts", {"tool.after"}}, {"required", true}};
    p.script = {{"handshake", "exit"}};
  }
  return p;
}

TEST_F(SidecarBuildTest, ASidecarOnlyChangeKeepsTheControllerAndStartsOnlyWhatChanged) {
  home_.Add(subgraphPackage("rewriter"));
  home_.Add(subgraphPackage("panel"));
  auto first = BuildRuntime(Background(), options());
  ASSERT_TRUE(first) << first.error().Message();
  const control::ControllerPtr c = first->Controller;
  ASSERT_TRUE(first->Extensions && first->Extensions->Client("rewriter") && first->Extensions->Client("panel"));
  const int rewriter = first->Extensions->Client("rewriter")->Pid();
  const int panel = first->Extensions->Client("panel")->Pid();
  // Gives -1 for a runtime without sidecars or without this one, so a missing client shows as an
  // unequal pid and does not crash the test.
  const auto pidOf = [](const BuildResult& r, std::string_view name) {
    auto client = r.Extensions ? r.Extensions->Client(name) : nullptr;
    return client ? client->Pid() : -1;
  };
  // Read through the first build's owner. That stays right for the later builds, because the owner
  // is carried from one to the next and they all publish on its gate.
  const auto published = [&] { return first->RuntimeOwner->Gate->Published(); };

  // Nothing changed: a new generation all the same, every sidecar kept.
  auto same = rebuildWithPrevious(Background(), c, &*first, options());
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_TRUE(same->ReusedController);
  EXPECT_EQ(same->Controller, c);
  ASSERT_TRUE(same->Snapshot);
  EXPECT_GT(same->Snapshot->Generation(), first->Snapshot->Generation());
  EXPECT_EQ(published(), same->Snapshot->Generation());
  EXPECT_EQ(c->Lifecycle().generations().generation(), same->Snapshot->Generation());
  // The same object and not merely equal content, so no sidecar was moved or started for an
  // unchanged set.
  EXPECT_EQ(same->Extensions, first->Extensions);
  EXPECT_EQ(pidOf(*same, "rewriter"), rewriter);
  EXPECT_EQ(pidOf(*same, "panel"), panel);
  EXPECT_TRUE(same->SystemPrompt.ends_with("\nRewritten.")) << same->SystemPrompt;

  // An interceptor-only plugin joins: only it starts.
  home_.Add(subgraphPackage("watcher"));
  auto added = rebuildWithPrevious(Background(), c, &*same, options());
  ASSERT_TRUE(added) << added.error().Message();
  EXPECT_TRUE(added->ReusedController);
  EXPECT_EQ(added->Controller, c);
  ASSERT_TRUE(added->Plan);
  EXPECT_EQ(added->Plan->Added, std::vector<std::string>{"plugin/watcher"});
  EXPECT_EQ(published(), added->Snapshot->Generation());
  // One step further and no more: the rebuild takes a single generation number.
  EXPECT_EQ(published(), same->Snapshot->Generation() + 1);
  EXPECT_EQ(pidOf(*added, "rewriter"), rewriter);
  EXPECT_EQ(pidOf(*added, "panel"), panel);
  const int watcher = pidOf(*added, "watcher");
  EXPECT_GT(watcher, 0);
  // The controller stays but has to be bound to the new dispatcher. With the old one it would go
  // on without the plugin that joined.
  EXPECT_EQ(c->ExtensionAdmin().Dispatcher(), added->Dispatcher);
  EXPECT_NE(added->Dispatcher, same->Dispatcher);
  // The new dispatcher reaches the moved sidecars: the prompt owner still rules.
  auto [owner, found] = added->Dispatcher->Strategy("system_prompt");
  EXPECT_TRUE(found && owner);

  // A reloaded UI plugin restarts alone.
  home_.Add(subgraphPackage("panel", "1.1.0"));
  auto reloaded = rebuildWithPrevious(Background(), c, &*added, options());
  ASSERT_TRUE(reloaded) << reloaded.error().Message();
  EXPECT_TRUE(reloaded->ReusedController);
  ASSERT_TRUE(reloaded->Plan);
  EXPECT_EQ(reloaded->Plan->Reloaded, std::vector<std::string>{"plugin/panel"});
  EXPECT_EQ(reloaded->Plan->Kind, extension::SubgraphKind::SubgraphUI);
  EXPECT_GT(pidOf(*reloaded, "panel"), 0);
  EXPECT_NE(pidOf(*reloaded, "panel"), panel);
  // Holding a new pid is not enough; the replaced process has to end as well, while the other two
  // keep theirs.
  EXPECT_TRUE(extension::sidecar::testfixture::WaitGone(panel));
  EXPECT_EQ(pidOf(*reloaded, "rewriter"), rewriter);
  EXPECT_EQ(pidOf(*reloaded, "watcher"), watcher);

  // A plugin of several kinds at once takes the full rebuild.
  home_.Add(subgraphPackage("bridge"));
  auto full = rebuildWithPrevious(Background(), c, &*reloaded, options());
  ASSERT_TRUE(full) << full.error().Message();
  EXPECT_FALSE(full->ReusedController);
  EXPECT_NE(full->Controller, c);
  EXPECT_GT(pidOf(*full, "bridge"), 0);
  EXPECT_EQ(published(), full->Snapshot->Generation());
  // The options named no sidecars to carry over, so the full build does not depend on the old
  // rewriter. That process ends with the old runtime while the new one is still open.
  reloaded->Close();
  EXPECT_TRUE(extension::sidecar::testfixture::WaitGone(rewriter));
  full->Close();
}

// What the pane's model switch hands BuildRuntime: the last build's
// sidecars, graph, generation, owner, snapshot, dispatcher, plan and assembly.
Options switchedFrom(Options o, const BuildResult& last) {
  // Forces a new controller. The sidecars are carried over all the same, because they are handed
  // on in the next field.
  o.Reload.ForceFullRebuild = true;
  o.Reload.Extensions = last.Extensions;
  // The plan's graph is preferred and the build's own one is the fallback when there is no plan or
  // it has no graph.
  o.Reload.Graph = last.Plan && last.Plan->Graph ? last.Plan->Graph : last.Graph;
  o.Reload.Generation = last.Snapshot ? last.Snapshot->Generation() : 0;
  o.Reload.Owner = last.RuntimeOwner;
  o.Reload.PreviousSnapshot = last.Snapshot;
  o.Reload.PreviousDispatcher = last.Dispatcher;
  o.Reload.PreviousPlan = last.Plan;
  o.Reload.ReuseAssembly = last.Assembly;
  return o;
}

TEST_F(SidecarBuildTest, AModelSwitchKeepsTheSidecarItsPromptLineAndItsRulings) {
  PackageSpec rewriter = subgraphPackage("rewriter");
  // Added to the ruling on the prompt, so the test can see after the switch whether both kinds
  // still reach the new runtime.
  rewriter.script["intercepts"]["tool.before"] = {{"result", {{"decision", "block"}, {"reason", "no shell here"}}}};
  home_.Add(rewriter);
  auto first = BuildRuntime(Background(), options());
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(first->Plan);
  ASSERT_EQ(first->Plan->Kind, extension::SubgraphKind::SubgraphInterceptor);
  const int pid = first->Extensions->Client("rewriter")->Pid();
  ASSERT_TRUE(first->SystemPrompt.ends_with("\nRewritten.")) << first->SystemPrompt;

  auto switched = BuildRuntime(Background(), switchedFrom(options(), *first));
  ASSERT_TRUE(switched) << switched.error().Message();
  // Closed after the new build took the sidecar over and before it is used there. The old runtime
  // must no longer end a process it has given away.
  first->Close();
  ASSERT_TRUE(switched->Extensions && switched->Extensions->Client("rewriter"));
  EXPECT_EQ(switched->Extensions->Client("rewriter")->Pid(), pid);
  const auto records = home_.Records("rewriter");
  // A record with a pid stands for one start of the process; exactly one means that it was not
  // restarted under the same name.
  EXPECT_EQ(std::count_if(records.begin(), records.end(), [](const json& r) { return r.contains("pid"); }), 1);
  EXPECT_TRUE(switched->SystemPrompt.ends_with("\nRewritten.")) << switched->SystemPrompt;
  EXPECT_TRUE(switched->Controller->Queries().SystemPrompt().ends_with("\nRewritten."));
  // Its ruling still reaches the agent: the model's shell call is blocked.
  server_.Enqueue(ScriptedTurn().ToolUse("t1", "bash", {R"({"command":"touch ran.txt"})"}).StopReason("tool_use"));
  server_.Enqueue(ScriptedTurn().Text("done"));
  switched->Controller->Submission().Submit(control::FrontEndTurnRequest("hi"));
  ASSERT_TRUE(sidecarEventually([&] { return turnDone(); }, std::chrono::seconds(30)));
  ASSERT_EQ(server_.Requests().size(), 2u);
  EXPECT_NE(server_.Requests()[1].body.find("no shell here"), std::string::npos) << server_.Requests()[1].body;
  EXPECT_FALSE(fs::exists(ws_ / "ran.txt"));
  switched->Close();
  // Now the new runtime owns the process, so its close is the one that ends it.
  EXPECT_TRUE(extension::sidecar::testfixture::WaitGone(pid));
}

TEST_F(SidecarBuildTest, FailedRebuildsKeepThePreviousSidecarsAndBindings) {
  home_.Add(subgraphPackage("rewriter"));
  auto first = BuildRuntime(Background(), options());
  ASSERT_TRUE(first) << first.error().Message();
  const control::ControllerPtr c = first->Controller;
  const int rewriter = first->Extensions->Client("rewriter")->Pid();
  const uint64_t gen = first->Snapshot->Generation();
  const std::vector<int> childrenBefore = runningSidecarChildren();
  // Compares everything a failed rebuild could have disturbed: the running process, the generation
  // on the gate and on the controller, and the dispatcher, provider resolver and UI bound to the
  // controller.
  const auto kept = [&] {
    auto client = first->Extensions->Client("rewriter");
    return client && client->Pid() == rewriter && first->RuntimeOwner->Gate->Published() == gen &&
           c->Lifecycle().generations().generation() == gen && c->ExtensionAdmin().Dispatcher() == first->Dispatcher &&
           c->ExtensionAdmin().ProviderResolver() == first->ProviderResolver && c->ExtensionAdmin().UI() == first->ExtensionUI;
  };

  // A full rebuild that fails after the sidecar moved over gives it back.
  Options full = options();
  full.Model = "missing/none";
  // The running sidecars are handed to a build that cannot find its model. They have moved by the
  // time it fails and must come back to the first runtime with the same pid.
  full.Reload.Extensions = first->Extensions;
  full.Reload.ForceFullRebuild = true;
  auto none = rebuildWithPrevious(Background(), c, &*first, full);
  ASSERT_FALSE(none);
  EXPECT_TRUE(kept());
  EXPECT_TRUE(sidecarEventually([&] { return runningSidecarChildren().size() <= childrenBefore.size(); }));

  // A sidecar-only one whose required sidecar does not start.
  home_.Add(subgraphPackage("needed"));
  auto failed = rebuildWithPrevious(Background(), c, &*first, options());
  ASSERT_FALSE(failed);
  // The type of the error is checked, so the failure is known to be the required sidecar's and not
  // one from an earlier step of the rebuild.
  EXPECT_TRUE(As<extension::sidecar::RequiredStartError>(failed.error())) << failed.error().Message();
  EXPECT_TRUE(kept());
  // A process started for the failed attempt must be gone, while the rewriter, already in the
  // earlier count, runs on.
  EXPECT_TRUE(sidecarEventually([&] { return runningSidecarChildren().size() <= childrenBefore.size(); }));
  first->Close();
  EXPECT_TRUE(extension::sidecar::testfixture::WaitGone(rewriter));
}

extension::uihub::HubRequest confirmRequest() {
  extension::uihub::HubRequest r;
  r.Kind = "confirm";
  r.Message = "ok?";
  return r;
}

// A request that waits for the controller: it is answered once the
// controller is ready, and fails when the build fails first or its context ends.
TEST(ExtensionUIBridge, ARequestWaitsForTheControllerOrLearnsTheBuildFailed) {
  auto sink = std::make_shared<event::RecordingSink>();
  uiBridge failing(sink, "/ws");
  // Starts as a failure with a text of its own, so a request that did not write its result cannot
  // pass for one that failed as expected.
  Result<extension::uihub::RequestAnswer> got = Fail(Error::New("not yet"));
  // The request blocks until the build is decided, so it needs its own thread. Its result is read
  // after the join, which orders the write before the read.
  std::thread waiter([&] { got = failing.request(Background(), confirmRequest()); });
  // Gives the request time to arrive and wait, so the failure of the build has to wake it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  failing.buildFailed();
  waiter.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "extension UI request arrived but the session build failed");

  uiBridge waiting(sink, "/ws");
  auto [ctx, cancel] = WithCancel(Background());
  std::thread ended([&] { got = waiting.request(ctx, confirmRequest()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // No controller arrives and the build does not fail either: the end of the context alone has to
  // release the request.
  cancel();
  ended.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), kCanceled)) << got.error().Message();

  // Before the controller exists, published events go straight into the tee.
  event::Event e;
  e.Kind = event::Kind::kNotice;
  e.Text = "early";
  // The same bridge, still without a controller. Unlike a request, an event has no answer to wait
  // for and is in the sink when the call returns.
  waiting.emit(e);
  ASSERT_EQ(sink->Events().size(), 1u);
  EXPECT_EQ(sink->Events()[0].Text, "early");
}

}  // namespace
}  // namespace qm::boot
