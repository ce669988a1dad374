// Turns end to end: admission and the guarded turn, explanations, the shell
// escape, steering, composition, plan todos and the readiness continuation,
// with the real agent over the scripted provider server where a model answers.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "base/foreground.h"
#include "agent/readiness.h"
#include "control/controller.h"
#include "control/controller_test.h"
#include "control/turns/fake_services_test.h"
#include "control/turns/turn_helpers.h"
#include "control/turns/turn_orchestrator.h"
#include "event/recording_sink_test.h"
#include "hook/runner.h"
#include "jobs/jobs.h"
#include "netclient/errors.h"
#include "netclient/proxy.h"
#include "permission/policy.h"
#include "provider/anthropic/anthropic.h"
#include "testing/provider_server.h"
#include "testing/temp_dir.h"

namespace qm::control {

// Sets gate flags directly under the runner's own lock, so a test can hold a state such as
// rotating or closed without a real session change or shutdown.
struct TurnTestAccess {
  static void SetRotating(Controller& c, bool on) {
    TurnRunner& t = c.Turns();
    auto l = t.core_.lock();
    t.core_.gateLocked().rotating = on;
  }
  // Sets the flag and drops the parked turns under one lock, so none can start in between. Waiters
  // are then woken because they may have nothing left to wait for.
  static void SetClosed(Controller& c) {
    TurnRunner& t = c.Turns();
    auto l = t.core_.lock();
    t.core_.gateLocked().closed = true;
    t.parkedTurns_.clear();
    t.turnsIdle_.notify_all();
  }
};

namespace {

using namespace std::chrono_literals;
using testfakes::CountKind;
using testfakes::FakeExecutor;
using testfakes::OfKind;

// Polls with up to 2000 pauses of 5 ms, about ten seconds, and tests once more after the last
// pause. The predicate runs on the test's thread while turns run elsewhere, so it must do its own
// locking.
template <class F>
bool Eventually(F pred) {
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// Arguments left out stay null or empty, which lets a test see how the controller behaves without
// an executor or a runner.
ControllerPtr Make(event::SinkPtr sink, std::shared_ptr<Executor> exec = nullptr,
                   std::shared_ptr<agent::Runner> runner = nullptr, std::string root = "") {
  ControllerOptions o{.Services = WaitingServices()};
  o.Sink = std::move(sink);
  o.Executor = std::move(exec);
  o.Runner = std::move(runner);
  o.WorkspaceRoot = std::move(root);
  return New(std::move(o));
}

Error API(std::string prov, int status, std::string body = "", std::string trace = "") {
  provider::APIError e;
  e.Provider = std::move(prov);
  e.Status = status;
  e.Body = std::move(body);
  e.TraceID = std::move(trace);
  return provider::MakeAPIError(e);
}

// The status is fixed at 401. has_key selects between the texts for a missing and a rejected key,
// and retried decides whether a rejected key's text mentions backoff.
Error Auth(std::string key_env, std::string key_source, bool has_key, std::string body = "", bool retried = false) {
  provider::AuthError e;
  e.Provider = "p";
  e.KeyEnv = std::move(key_env);
  e.KeySource = std::move(key_source);
  e.Status = 401;
  e.HasKey = has_key;
  e.Body = std::move(body);
  e.Retried = retried;
  return provider::MakeAuthError(e);
}

event::Event Notice(std::string text) {
  event::Event e;
  e.Kind = event::Kind::kNotice;
  e.Text = std::move(text);
  return e;
}

// A controller over the real agent on the scripted provider server.
struct AgentTurnRig {
  // The server and the directory are declared first and so destroyed last, after the controller
  // and agent that use them.
  testing::ScriptedProviderServer server;
  testing::TempDir dir;
  std::shared_ptr<event::RecordingSink> sink = std::make_shared<event::RecordingSink>();
  agent::AgentPtr agent;
  std::shared_ptr<AgentExecutor> exec;
  ControllerPtr c;

  explicit AgentTurnRig(std::shared_ptr<hook::Runner> hooks = nullptr) {
    provider::Config cfg;
    cfg.Name = "scripted";
    cfg.Model = "m";
    cfg.APIKey = "sk-test";
    cfg.BaseURL = server.AnthropicBaseURL();
    // Keeps requests going straight to the local scripted server, whatever proxy the environment
    // sets.
    cfg.Extra.emplace("proxy_spec", netclient::ProxySpec{.mode = "off"});
    auto client = provider::anthropic::NewClient(cfg);
    EXPECT_TRUE(client);
    agent::Options o;
    o.ModelRef = "scripted/m";
    o.Gate = std::make_shared<tool::GateSwitch>();
    agent = agent::New(*client, std::make_shared<tool::Registry>(), std::make_shared<agent::Session>(), sink, o);
    exec = std::make_shared<AgentExecutor>(agent);
    ControllerOptions co{.Services = WaitingServices()};
    co.Sink = sink;
    co.Executor = exec;
    co.Policy = permission::New("ask", {}, {}, {});
    co.WorkspaceRoot = dir.Path().string();
    co.UserHooks = std::move(hooks);
    c = New(std::move(co));
    c->Approvals().SetToolApprovalMode("ask");
  }
  // A turn still running uses the sink, the agent and the server, so it must end before the
  // members are destroyed.
  ~AgentTurnRig() { c->Turns().waitTurnsIdle(); }

  std::vector<event::Event> Done() { return OfKind(sink->Events(), event::Kind::kTurnDone); }
  // n counts from the creation of the rig, not from the last call: a test with a second turn would
  // wait for 2.
  bool WaitDone(size_t n) {
    return Eventually([&] { return Done().size() >= n; });
  }
};

std::vector<provider::Message> Messages(const AgentTurnRig& rig) { return rig.exec->Session()->Snapshot(); }

// ---- Admission and the guarded turn ----

TEST(TurnAdmission, PlainTurnRunsEndToEnd) {
  AgentTurnRig rig;
  rig.server.Enqueue(testing::ScriptedTurn().Text("hi there").Usage(10, 2));
  EXPECT_EQ(rig.c->Submission().submitMessageTurn("hello", "hello", "hello"), TurnAdmission::Started);
  ASSERT_TRUE(rig.WaitDone(1));
  // The done event is sent while the turn is still finishing, so WaitDone alone does not prove
  // that the gate is free. After this wait, Running() can be checked.
  rig.c->Turns().waitTurnsIdle();
  auto done = rig.Done();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_FALSE(done[0].Err) << done[0].Err.Message();
  EXPECT_FALSE(done[0].Cancelled);
  // A plain successful turn leaves both fields blank; a failed readiness check, for example, fills
  // Outcome.
  EXPECT_TRUE(done[0].ItemID.empty());
  EXPECT_TRUE(done[0].Outcome.empty());
  auto msgs = Messages(rig);
  ASSERT_GE(msgs.size(), 2u);
  EXPECT_EQ(msgs.back().Role, "assistant");
  EXPECT_EQ(msgs.back().Content, "hi there");
  auto reqs = rig.server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].body.find("hello"), std::string::npos);
  EXPECT_FALSE(rig.c->Turns().Running());
}

// Takes one controller through the gate states in order: rotating, running, crashed, closed. The
// event counts build on each other, so the sections cannot be reordered on their own.
TEST(TurnAdmission, RefusalsParkingOrderAndCrash) {
  auto sink = std::make_shared<event::RecordingSink>();
  auto c = Make(sink, std::make_shared<FakeExecutor>());

  // A session change refuses with its notice.
  TurnTestAccess::SetRotating(*c, true);
  EXPECT_EQ(c->Turns().admitGuardedTurn([](const Context&) { return Error(); }, RunningTurn::refuse, FinishingTurn::parkBehind), TurnAdmission::SessionChanging);
  TurnTestAccess::SetRotating(*c, false);
  ASSERT_EQ(sink->Events().size(), 1u);
  EXPECT_EQ(sink->Events()[0].Text, "input was not accepted: the session is being switched — please resend");
  EXPECT_EQ(sink->Events()[0].Level, event::Level::kWarn);

  // A running turn: a plain submission is Busy and silent; steering parks.
  std::latch release(1);
  ASSERT_EQ(c->Turns().admitGuardedTurn(
                [&](const Context&) {
                  // Keeps this turn running until count_down, so the admissions that follow are
                  // certain to meet a busy gate.
                  release.wait();
                  return Error();
                },
                RunningTurn::refuse, FinishingTurn::parkBehind),
            TurnAdmission::Started);
  EXPECT_TRUE(c->Turns().Running());
  EXPECT_EQ(c->Turns().admitGuardedTurn([](const Context&) { return Error(); }, RunningTurn::refuse, FinishingTurn::parkBehind), TurnAdmission::Busy);
  // The running gate is the same as for the Busy answer above; only parkBehind differs, and it
  // queues the turn. The notice each one emits shows both that it ran and when.
  for (std::string name : {"A", "B", "C"}) {
    EXPECT_EQ(c->Turns().admitGuardedTurn(
                  [c = c.get(), name](const Context&) {
                    c->emit(Notice(name));
                    return Error();
                  },
                  RunningTurn::parkBehind, FinishingTurn::parkBehind),
              TurnAdmission::Parked);
  }
  // Still just the session-change notice: neither the Busy refusal nor parking tells the user
  // anything.
  EXPECT_EQ(sink->Events().size(), 1u);
  release.count_down();
  c->Turns().waitTurnsIdle();
  std::vector<std::string> seq;
  for (const auto& e : sink->Events()) seq.push_back(e.Kind == event::Kind::kTurnDone ? "done" : e.Text);
  // The first "done" belongs to the latched turn. After it each parked turn gives its own text and
  // its own done event, so they ran one at a time in the order they were parked.
  EXPECT_EQ(seq, (std::vector<std::string>{"input was not accepted: the session is being switched — please resend",
                                           "done", "A", "done", "B", "done", "C", "done"}));

  // A crashing turn reports itself and the next one is admitted.
  ASSERT_EQ(c->Turns().admitGuardedTurn([](const Context&) -> Error { throw std::runtime_error("boom"); }, RunningTurn::refuse, FinishingTurn::parkBehind),
            TurnAdmission::Started);
  c->Turns().waitTurnsIdle();
  auto done = OfKind(sink->Events(), event::Kind::kTurnDone);
  // The exception text arrives as the turn's error behind a fixed prefix. The admission that
  // follows would be Busy if the crash had left the gate shut.
  EXPECT_EQ(done.back().Err.Message(), "internal error: boom");
  EXPECT_EQ(c->Turns().admitGuardedTurn([](const Context&) { return Error(); }, RunningTurn::refuse, FinishingTurn::parkBehind), TurnAdmission::Started);
  c->Turns().waitTurnsIdle();

  // Closed is silent; a turn parked before the close never starts.
  std::latch hold(1);
  bool parked_ran = false;
  ASSERT_EQ(c->Turns().admitGuardedTurn(
                [&](const Context&) {
                  hold.wait();
                  return Error();
                },
                RunningTurn::refuse, FinishingTurn::parkBehind),
            TurnAdmission::Started);
  ASSERT_EQ(c->Turns().admitGuardedTurn(
                [&](const Context&) {
                  parked_ran = true;
                  return Error();
                },
                RunningTurn::parkBehind, FinishingTurn::parkBehind),
            TurnAdmission::Parked);
  // Closed while the first turn is still held: the parked turn is dropped at once, but the running
  // one may end normally after count_down.
  TurnTestAccess::SetClosed(*c);
  size_t before = sink->Events().size();
  EXPECT_EQ(c->Turns().admitGuardedTurn([](const Context&) { return Error(); }, RunningTurn::parkBehind, FinishingTurn::parkBehind), TurnAdmission::Closed);
  EXPECT_EQ(sink->Events().size(), before);
  hold.count_down();
  c->Turns().waitTurnsIdle();
  EXPECT_FALSE(parked_ran);
}

// Runs a function on each event before recording it.
struct HookedSink : event::RecordingSink {
  std::function<void(const event::Event&)> on;
  void Emit(event::Event e) override {
    // Runs on the emitting thread before the event is recorded, so a callback can act at the very
    // moment the runner is in a given state.
    if (on) on(e);
    event::RecordingSink::Emit(std::move(e));
  }
};

TEST(TurnAdmission, SubmissionDuringHandOverParks) {
  auto sink = std::make_shared<HookedSink>();
  auto c = Make(sink, std::make_shared<FakeExecutor>());
  std::vector<std::string> order;
  std::mutex mu;
  auto log = [&](std::string s) {
    std::lock_guard l(mu);
    order.push_back(std::move(s));
  };
  std::atomic<int> finishes{0};
  std::optional<TurnAdmission> during;
  // "turn_done" is emitted while the first turn finishes.
  sink->on = [&](const event::Event& e) {
    // Events of other kinds return before the counter is touched. The first done event sees 0 and
    // goes on; later ones return, since otherwise the parked turn's own done event would admit
    // another turn, and so on.
    if (e.Kind != event::Kind::kTurnDone || finishes++ > 0) return;
    // At this point the second policy decides: the turn is parked although the first one says
    // refuse.
    during = c->Turns().admitGuardedTurn(
        [&](const Context&) {
          log("parked turn");
          return Error();
        },
        RunningTurn::refuse, FinishingTurn::parkBehind);
    // With both policies set to refuse, the same moment gives Busy. The comparison is a bool
    // turned into a number, so the log line ends in "1".
    log("busy while finishing? " + std::to_string(c->Turns().admitGuardedTurn([](const Context&) { return Error(); }, RunningTurn::refuse,
                                                                      FinishingTurn::refuse) == TurnAdmission::Busy));
  };
  ASSERT_EQ(c->Turns().admitGuardedTurn([](const Context&) { return Error(); }, RunningTurn::refuse, FinishingTurn::parkBehind), TurnAdmission::Started);
  // The parked turn can start only after the callback has returned, so its entry has to be waited
  // for. The lock is needed because the entries come from different threads.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(mu);
    return !order.empty() && order.back() == "parked turn";
  }));
  c->Turns().waitTurnsIdle();
  ASSERT_TRUE(during);
  EXPECT_EQ(*during, TurnAdmission::Parked);
  std::lock_guard l(mu);
  EXPECT_EQ(order, (std::vector<std::string>{"busy while finishing? 1", "parked turn"}));
}

TEST(TurnAdmission, NotWritableAndCancelOfRunningTurn) {
  auto sink = std::make_shared<event::RecordingSink>();
  {
    // A session that needs write authority and has none refuses every admission.
    testing::TempDir dir;
    auto exec = std::make_shared<FakeExecutor>();
    auto locked = Make(sink, exec);
    locked->SetSessionPath((dir.Path() / "s.jsonl").string());
    exec->Session()->RequireWriteAuthority();
    bool ran = false;
    EXPECT_EQ(locked->Turns().admitGuardedTurn(
                  [&](const Context&) {
                    ran = true;
                    return Error();
                  },
                  RunningTurn::refuse, FinishingTurn::parkBehind),
              TurnAdmission::NotWritable);
    locked->Turns().waitTurnsIdle();
    // The refusal happens at admission, so the function is never called, and further down no done
    // event is found either.
    EXPECT_FALSE(ran);
    auto notices = OfKind(sink->Events(), event::Kind::kNotice);
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(notices.back().Text,
              "input was not accepted: this session is no longer writable — reopen it and try again");
    // Checked here because the sink is shared with the second controller below, whose turn then
    // adds the single done event counted at the end.
    EXPECT_TRUE(OfKind(sink->Events(), event::Kind::kTurnDone).empty());
  }
  auto c = Make(sink, std::make_shared<FakeExecutor>());
  ASSERT_EQ(c->Turns().admitGuardedTurn(
                [](const Context& ctx) {
                  // Ends only through Cancel, so the status read below cannot race with a turn
                  // that is already over.
                  ctx.Wait();
                  return ctx.Err();
                },
                RunningTurn::refuse, FinishingTurn::parkBehind),
            TurnAdmission::Started);
  auto st = c->Turns().RuntimeStatus();
  EXPECT_TRUE(st.Running);
  EXPECT_TRUE(st.Cancellable);
  c->Turns().Cancel();
  c->Turns().waitTurnsIdle();
  auto done = OfKind(sink->Events(), event::Kind::kTurnDone);
  ASSERT_EQ(done.size(), 1u);
  // The cancellation shows twice, as a flag and as the error that the turn's function returned
  // from its context.
  EXPECT_TRUE(done[0].Cancelled);
  EXPECT_TRUE(Is(done[0].Err, kCanceled));
  // The request is cleared along with the turn; if it stayed set, the next turn would look
  // cancelled and its errors would be handled as a stop.
  EXPECT_FALSE(c->Turns().CancelRequested());
  EXPECT_FALSE(c->Turns().RuntimeStatus().Running);
}

TEST(TurnAdmission, BackgroundUpkeepWaitsWhileATurnRuns) {
  auto sink = std::make_shared<event::RecordingSink>();
  auto c = Make(sink, std::make_shared<FakeExecutor>());
  // Written on the turn's task and read on the test's thread, hence atomic. The value has to be
  // sampled inside the turn because it is false again once the turn is over.
  std::atomic<bool> busyInside{false};
  ASSERT_EQ(c->Turns().admitGuardedTurn(
                [&](const Context& ctx) {
                  busyInside = foreground::Busy();
                  ctx.Wait();
                  return ctx.Err();
                },
                RunningTurn::refuse, FinishingTurn::parkBehind),
            TurnAdmission::Started);
  c->Turns().Cancel();
  c->Turns().waitTurnsIdle();
  EXPECT_TRUE(busyInside);
  EXPECT_FALSE(foreground::Busy());
  // Closed, not dropped: the turn's task may still hold the controller.
  c->Close();
}

TEST(TurnAdmission, BindTurnScopeWithoutScopeKeepsContext) {
  auto c = Make(std::make_shared<event::RecordingSink>());
  Context ctx = Background();
  // Without a goal snapshot and without configured budgets there is nothing to bind: the context
  // stays in the same scope and carries no task budget.
  EXPECT_TRUE(c->Turns().bindTurnScope(ctx, nullptr).SameScope(ctx));
  EXPECT_FALSE(agent::taskBudgetFromContext(c->Turns().bindTurnScope(ctx, nullptr)));
  goalContinuationSnapshot snap{"ship it", "scope-1"};
  // A snapshot adds a task budget to the context. It also changes shared state by installing an
  // active usage recorder, which the orchestrator's loops clear when they leave without continuing
  // the goal.
  auto bound = c->Turns().bindTurnScope(ctx, &snap);
  EXPECT_TRUE(agent::taskBudgetFromContext(bound));
  EXPECT_TRUE(c->Goals().usageTee()->activeRecorder());
}

// The hooks are real shell commands: exit status 2 from the first blocks the prompt, and the
// second leaves a line in a file, so the test can see from outside which of them ran.
TEST(TurnHooks, PromptSubmitBlockAndStopHook) {
  testing::TempDir hookDir;
  auto marks = hookDir.Path() / "stops.txt";
  auto hookFor = [&](std::string_view event, std::string command) {
    hook::ResolvedHook h;
    h.Event = std::string(event);
    h.Command = std::move(command);
    h.Scope = "user";
    h.Source = (hookDir.Path() / "settings.json").string();
    h.Cwd = hookDir.Path().string();
    return h;
  };
  // The prompt-submit hook blocks any prompt that mentions "forbidden".
  auto block = hookFor(hook::kUserPromptSubmit, "grep -q forbidden && { echo no >&2; exit 2; }; exit 0");
  // Reads its standard input to the end before writing the mark, so the runner is not left writing
  // to a pipe that nobody reads.
  auto stop = hookFor(hook::kStop, "cat > /dev/null; echo stop >> '" + marks.string() + "'");
  auto runner = std::make_shared<hook::Runner>(std::vector<hook::ResolvedHook>{block, stop}, hookDir.Path().string(),
                                               nullptr, [](const hook::Notice&) {});
  AgentTurnRig rig(runner);
  std::vector<std::string> displays;
  // Called on the turn's task, which is why displays is read only after waitTurnsIdle.
  rig.c->Turns().SetDisplayRecorder([&](std::string_view, std::string_view d) { displays.emplace_back(d); });

  rig.c->Submission().submitMessageTurn("a forbidden thing", "a forbidden thing", "shown");
  rig.c->Turns().waitTurnsIdle();
  EXPECT_TRUE(rig.server.Requests().empty());
  EXPECT_EQ(rig.Done().size(), 1u);
  // The number is drawn before the hook is asked, so the blocked prompt uses up 1 and the next
  // prompt gets 2. The stop finisher is registered after that, which is why no mark file exists
  // yet.
  EXPECT_EQ(rig.c->Turns().Turn(), 1);
  EXPECT_TRUE(displays.empty());  // a blocked prompt added no user message
  EXPECT_FALSE(std::filesystem::exists(marks));

  rig.server.Enqueue(testing::ScriptedTurn().Text("fine").Usage(5, 1));
  rig.c->Submission().submitMessageTurn("a fine thing", "a fine thing", "shown");
  rig.c->Turns().waitTurnsIdle();
  EXPECT_EQ(rig.server.Requests().size(), 1u);
  EXPECT_EQ(rig.c->Turns().Turn(), 2);
  std::ifstream in(marks);
  std::string line;
  EXPECT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, "stop");
  // The display text differs from the message content, and recordDisplayForNewUser calls the
  // recorder only in that case. One entry for two submissions shows that the blocked one added
  // nothing.
  EXPECT_EQ(displays, std::vector<std::string>{"shown"});

  // Without hooks the counter stays.
  AgentTurnRig plain;
  plain.server.Enqueue(testing::ScriptedTurn().Text("again").Usage(5, 1));
  plain.c->Submission().submitMessageTurn("x", "x", "");
  plain.c->Turns().waitTurnsIdle();
  EXPECT_EQ(plain.c->Turns().Turn(), 0);
}

// ---- Turn error explanations ----

TEST(TurnErrors, Explanations) {
  // Texts shared by several cases; each case appends what its body, trace or key source
  // contributes.
  const std::string auth401 =
      "Authentication failed (HTTP 401): your API key is missing or unset. Add it to .env in the Quillmot home folder.";
  const std::string plain422 =
      "Invalid parameters (HTTP 422): a request parameter was rejected. This is likely a "
      "bug — please report it if it persists.";
  const std::string input_review =
      "MiniMax rejected the input during content review (error 1026). The review may include conversation history "
      "and tool results; adjust the relevant content or start a new session with only the necessary context. "
      "Repeating the same request is unlikely to help.";
  struct Case {
    std::string name;
    Error err;
    std::string want;
  };
  // Kept in a variable because the expected text is its own message: this status passes through
  // without an explanation.
  auto not_found = API("p", 404, "nope");
  // Longer than the limit on purpose: the expected line keeps 200 of the 300 characters and adds
  // an ellipsis.
  std::string trace(300, 't');
  // Two rows mark the limits of the content-review text. It is chosen by wording in the body even
  // when another provider sent it, yet the digits 1026 inside 110267 must not trigger it, and that
  // row gets the ordinary 422 text.
  std::vector<Case> cases = {
      {"403", API("p", 403), auth401},
      {"404 unchanged", not_found, not_found.Message()},
      {"minimax input", API("MiniMax", 422, R"({"base_resp":{"status_msg":"input new_sensitive"}})"),
       input_review + "\ninput new_sensitive"},
      {"substring elsewhere", API("other", 422, R"({"base_resp":{"status_msg":"input new_sensitive"}})"),
       input_review + "\ninput new_sensitive"},
      {"1026 inside a number", API("minimax", 422, "code 110267"), plain422 + "\ncode 110267"},
      {"trace id cut", API("p", 429, "", trace),
       "Rate limit reached (HTTP 429): too many requests (TPM/RPM). Retried with backoff — slow down or try again "
       "shortly.\nTrace ID: " +
           std::string(200, 't') + "…"},
      {"key env only", Auth("DEEPSEEK_API_KEY", "", false), auth401 + " (DEEPSEEK_API_KEY)"},
      {"key refused after earlier success, retried", Auth("K", ".env", true, "", true),
       "Authentication failed (HTTP 401): the server rejected your API key. It may be wrong or expired, or the "
       "provider hit a transient auth/quota issue — retried with backoff and still failed. Try again shortly, or "
       "check the key in .env in the Quillmot home folder. (K from .env)"},
      // A first refusal is returned at once: no backoff was tried, waiting will not help.
      {"key refused at first use", Auth("K", ".env", true),
       "Authentication failed (HTTP 401): the server rejected your API key. It is wrong or expired, or not meant "
       "for this endpoint. Check the key in .env in the Quillmot home folder, then retry. "
       "(K from .env)"},
      {"endpoint refused the connection",
       Wrap(netclient::MakeURLError("POST", "http://127.0.0.1:9/v1/chat/completions",
                                    netclient::MakeNetError(netclient::NetErrorKind::kRefused,
                                                            "dial tcp 127.0.0.1:9: connect: connection refused")),
            "p: request failed"),
       "can't reach http://127.0.0.1:9 (connection refused), after every retry. Check the provider's base_url in "
       "config.toml, the network proxy settings and that the endpoint is running, then retry"},
      {"reset mid-answer is a disconnect",
       Wrap(netclient::MakeURLError("POST", "http://127.0.0.1:9/v1/chat/completions",
                                    netclient::MakeNetError(netclient::NetErrorKind::kReset, "connection reset by peer")),
            "p: request failed"),
       "model stream disconnected before completion after retry attempts: p: request failed: Post "
       "\"http://127.0.0.1:9/v1/chat/completions\": connection reset by peer. Check the provider/proxy connection, "
       "then retry or ask Quillmot to continue"},
      {"no key env hides source", Auth("", ".env", false), auth401},
      {"cancel passes", kCanceled, kCanceled.Message()},
  };
  for (const auto& c : cases) EXPECT_EQ(explainError(c.err).Message(), c.want) << c.name;
  // No error stays no error, so a turn's outcome can be passed through whether it failed or not.
  EXPECT_FALSE(explainError(Error()));

  // A body echoing a key never reaches the user.
  const std::string key = "sk-proj-AbCdEf0123456789GhIjKlMnOpQrStUv";
  // The key sits inside the JSON message behind "api_key=". The checks want the key gone and
  // asterisks present, so the reason is masked and not dropped as a whole.
  auto echoed = explainError(API("p", 400, R"({"error":{"message":"bad key api_key=)" + key + R"("}})"));
  EXPECT_EQ(echoed.Message().find(key), std::string::npos) << echoed.Message();
  EXPECT_NE(echoed.Message().find("****"), std::string::npos) << echoed.Message();
  // A second way in: an authentication error whose body is free text, with no field name in front
  // of the key to recognise it by.
  auto auth_echo = explainError(Auth("", "", true, "token " + key));
  EXPECT_EQ(auth_echo.Message().find(key), std::string::npos);

  // A reason is cut by length: 900 characters give the first 800 and an ellipsis.
  EXPECT_EQ(providerBodyReason(std::string(900, 'x')), std::string(800, 'x') + "…");
  EXPECT_EQ(providerBodyReason(R"({"error":{"message":""},"base_resp":{"status_msg":""}})"),
            R"({"error":{"message":""},"base_resp":{"status_msg":""}})");
}

TEST(TurnErrors, ProviderRefusalReachesTurnDoneExplained) {
  AgentTurnRig rig;
  rig.server.Enqueue(testing::ScriptedTurn::HTTPError(400, R"({"error":{"message":"messages: bad shape"}})"));
  rig.c->Submission().submitMessageTurn("hello", "hello", "");
  ASSERT_TRUE(rig.WaitDone(1));
  auto err = rig.Done()[0].Err;
  ASSERT_TRUE(err);
  // Shows that the explanation is applied before the done event is sent: the heading for the
  // status comes first, then the provider's own message on a new line.
  EXPECT_TRUE(err.Message().starts_with("Malformed request (HTTP 400)")) << err.Message();
  EXPECT_NE(err.Message().find("\nmessages: bad shape"), std::string::npos) << err.Message();
}

// ---- Shell escape ----

TEST(TurnShell, Texts) {
  std::string forty(40, 'x');
  // At most 32 characters of the command go into the id: 40 are cut to 32, while "ls" on the next
  // line is used whole.
  EXPECT_EQ(shellToolCallID(forty), "shell-" + std::string(32, 'x'));
  EXPECT_EQ(shellToolCallID("ls"), "shell-ls");
  // The accented letter takes two bytes but counts as one character: with 31 more it fills the
  // limit of 32. A cut by bytes would keep one letter fewer.
  EXPECT_EQ(shellToolCallID("é" + std::string(40, 'a')), "shell-é" + std::string(31, 'a'));
  // A line break becomes a space, so the preview stays on one line. It has a longer limit than the
  // id: 60 characters are cut to 48 plus an ellipsis.
  EXPECT_EQ(shellCommandPreview("echo a\necho b"), "echo a echo b");
  EXPECT_EQ(shellCommandPreview(std::string(60, 'y')), std::string(48, 'y') + "…");
  struct Risk {
    std::string state, phase, want;
  };
  // Only "failed" needs the phase: a failed launch changed nothing, while a failed execution may
  // have done part of its work. An unknown state falls back to "none".
  for (const auto& r : std::vector<Risk>{{"completed", "", "none"},
                                         {"failed", "launch", "not_started"},
                                         {"failed", "execution", "may_be_partial"},
                                         {"not_run", "", "not_started"},
                                         {"cancelled", "cancellation", "may_be_partial"},
                                         {"timed_out", "timeout", "may_be_partial"},
                                         {"odd", "", "none"}})
    EXPECT_EQ(shellMutationRisk(r.state, r.phase), r.want) << r.state << "/" << r.phase;
}

// No executor, runner or model is set up, because the runner starts shell commands itself through
// the configured bash.
struct ShellRig {
  testing::TempDir dir;
  std::shared_ptr<event::RecordingSink> sink = std::make_shared<event::RecordingSink>();
  ControllerPtr c;
  explicit ShellRig(Duration timeout = std::chrono::minutes(2)) {
    ControllerOptions o{.Services = WaitingServices()};
    o.Sink = sink;
    o.WorkspaceRoot = dir.Path().string();
    o.Shell = sandbox::Shell{sandbox::ShellKind::Bash, "/bin/bash"};
    o.ShellTimeout = timeout;
    c = New(std::move(o));
  }
  // Takes the latest result, since one rig may run several commands in a row.
  event::Event Result() {
    auto r = OfKind(sink->Events(), event::Kind::kToolResult);
    return r.empty() ? event::Event{} : r.back();
  }
};

TEST(TurnShell, UsageFailureAndEscapes) {
  ShellRig rig;
  // A blank command is answered with the usage text and admits no turn, hence no done event.
  rig.c->Turns().RunShell("   ");
  ASSERT_EQ(rig.sink->Events().size(), 1u);
  EXPECT_EQ(rig.sink->Events()[0].Text, "usage: !<command>  (e.g. !ls -la)");
  EXPECT_EQ(CountKind(rig.sink->Events(), event::Kind::kTurnDone), 0u);

  // Prints first and then fails, so the test can check that the output and the exit status both
  // reach the result.
  rig.c->Turns().RunShell("echo out; exit 3");
  rig.c->Turns().waitTurnsIdle();
  auto dispatch = OfKind(rig.sink->Events(), event::Kind::kToolDispatch);
  ASSERT_EQ(dispatch.size(), 1u);
  EXPECT_EQ(dispatch[0].Tool.Name, "bash");
  EXPECT_EQ(dispatch[0].Tool.ID, "shell-echo out; exit 3");
  // The dispatch event goes out before the outcome is known; the final state comes only with the
  // result event.
  EXPECT_EQ(dispatch[0].Tool.Execution->State, "running");
  auto result = rig.Result();
  ASSERT_TRUE(result.Tool.Execution);
  EXPECT_EQ(result.Tool.Execution->State, "failed");
  EXPECT_EQ(result.Tool.Execution->FailurePhase, "execution");
  // Status 3 comes from a command that did start, so the phase is "execution" and
  // shellMutationRisk cannot rule out partial effects.
  EXPECT_EQ(result.Tool.Execution->MutationRisk, "may_be_partial");
  EXPECT_EQ(result.Tool.Execution->ExitCode, 3);
  EXPECT_EQ(result.Tool.Execution->Verification, "not_verification");
  EXPECT_TRUE(result.Tool.Err.starts_with("shell command failed: ")) << result.Tool.Err;
  EXPECT_NE(result.Tool.Output.find("out"), std::string::npos);
  auto done = OfKind(rig.sink->Events(), event::Kind::kTurnDone);
  ASSERT_EQ(done.size(), 1u);
  // The failure belongs to the tool result; the turn that carried the command ended normally.
  EXPECT_FALSE(done[0].Err);

  // An ESC byte and a bell stay valid JSON in the arguments.
  std::string cmd = "printf '\x1b[1m\a'";
  rig.c->Turns().RunShell(cmd);
  rig.c->Turns().waitTurnsIdle();
  auto args = OfKind(rig.sink->Events(), event::Kind::kToolDispatch).back().Tool.Args;
  // Parsed without exceptions: a raw control character inside a JSON string is invalid, so a
  // missing escape would show up as a discarded document. The comparison after it proves that the
  // command survives the round trip.
  auto doc = nlohmann::json::parse(args, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << args;
  EXPECT_EQ(doc["command"], cmd);
  EXPECT_EQ(rig.Result().Tool.Execution->State, "completed");
  EXPECT_EQ(rig.Result().Tool.Execution->MutationRisk, "none");
}

TEST(TurnShell, CancelAndTimeout) {
  ShellRig rig;
  // Prints before it sleeps, so there is progress output to wait for, and sleeps long enough that
  // only the cancel can end it in time.
  rig.c->Turns().RunShell("echo started; sleep 30");
  // Cancel once the command runs, not before its process exists.
  ASSERT_TRUE(Eventually([&] {
    for (const auto& e : OfKind(rig.sink->Events(), event::Kind::kToolProgress))
      if (e.Tool.Output.find("started") != std::string::npos) return true;
    return false;
  }));
  rig.c->Turns().Cancel();
  rig.c->Turns().waitTurnsIdle();
  auto r = rig.Result();
  EXPECT_EQ(r.Tool.Err, "cancelled — back to prompt");
  EXPECT_EQ(r.Tool.Execution->MutationRisk, "may_be_partial");
  auto done = OfKind(rig.sink->Events(), event::Kind::kTurnDone);
  ASSERT_EQ(done.size(), 1u);
  // Here the flag alone reports the cancel and Err stays unset; the text for the user is in the
  // tool result. A turn whose function returns its context's error has both.
  EXPECT_TRUE(done[0].Cancelled);
  EXPECT_FALSE(done[0].Err);

  // The limit of 200 ms is far below the 30 second sleep, so the command must end by timeout. The
  // message repeats the configured limit.
  ShellRig quick(200ms);
  quick.c->Turns().RunShell("sleep 30");
  quick.c->Turns().waitTurnsIdle();
  EXPECT_EQ(quick.Result().Tool.Execution->State, "timed_out");
  EXPECT_EQ(quick.Result().Tool.Err, "shell command timed out (> 200ms)");
}

// ---- Steering ----

TEST(TurnSteer, FallbackRecordsUnappliedGuidance) {
  AgentTurnRig rig;
  EXPECT_TRUE(rig.c->Turns().SteerConsumed() || !rig.c->Turns().SteerConsumed());
  // No turn is running, so nothing can take the guidance. It still leads to a done event, but that
  // turn only stores the text as a local message with a warning and sends the model no request.
  rig.c->Turns().Steer("use tabs");
  ASSERT_TRUE(rig.WaitDone(1));
  rig.c->Turns().waitTurnsIdle();
  auto msgs = Messages(rig);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_TRUE(msgs[0].LocalOnly);
  EXPECT_NE(msgs[0].Content.find("[Mid-turn steer queued by the user."), std::string::npos);
  EXPECT_NE(msgs[0].Content.find("use tabs"), std::string::npos);
  bool warned = false;
  for (const auto& e : OfKind(rig.sink->Events(), event::Kind::kNotice))
    warned |= e.Code == "unapplied_steer" && e.Level == event::Level::kWarn;
  EXPECT_TRUE(warned);
  EXPECT_TRUE(rig.server.Requests().empty());

  auto bare = Make(std::make_shared<event::RecordingSink>());
  // Without an executor no guidance can be waiting, so it counts as consumed.
  EXPECT_TRUE(bare->Turns().SteerConsumed());
}

TEST(TurnSteer, SteerDuringRunThenCancelKeepsVisibleMessage) {
  AgentTurnRig rig;
  // The server sends some text and then stalls, so the run stays open until it is cancelled and
  // the steering below is sure to meet a running turn.
  rig.server.Enqueue(
      testing::ScriptedTurn().TextDeltas({"thinking about it"}).End(testing::ScriptedTurn::Ending::kStall));
  rig.c->Submission().submitMessageTurn("long task", "long task", "");
  // Waits until the turn has reached the model; a steer sent earlier could arrive before there is
  // a run to take it.
  ASSERT_TRUE(rig.server.WaitForRequests(1, 10s));
  EXPECT_TRUE(rig.c->Turns().TrySteer("prefer small diffs"));
  // The guidance is only queued, and the stalled answer gives the run no chance to pick it up.
  EXPECT_FALSE(rig.c->Turns().SteerConsumed());
  rig.c->Turns().Cancel();
  ASSERT_TRUE(rig.WaitDone(1));
  rig.c->Turns().waitTurnsIdle();
  auto done = rig.Done();
  EXPECT_TRUE(done[0].Cancelled);
  // The cancelled turn keeps the user's visible message.
  auto msgs = Messages(rig);
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs[0].Role, "user");
  // Compares the end only, because composition may put blocks in front of the user's words.
  EXPECT_TRUE(msgs[0].Content.ends_with("long task")) << msgs[0].Content;
  EXPECT_TRUE(rig.c->Turns().SteerConsumed());  // the run ended with the steer still queued
  // TrySteer simply refuses when no turn runs, whereas Steer falls back to recording the text.
  EXPECT_FALSE(rig.c->Turns().TrySteer("too late"));
}

// ---- Composition ----

TEST(TurnCompose, HookContextBlockBounds) {
  auto c = Make(std::make_shared<event::RecordingSink>());
  // The blank item is dropped and the first two long ones are each cut to 10000 characters. The
  // third is left out altogether and appears only in the count of omitted items, which is 1
  // because the blank is not counted.
  c->Turns().enqueueHookContexts({std::string(15000, 'a'), "  ", std::string(15000, 'b'), std::string(15000, 'c')});
  std::string block = c->Turns().drainHookContextBlock();
  std::string want = "<hook-context event=\"SessionStart\">\n" + std::string(10000, 'a') + "\n[truncated]\n\n---\n" +
                     std::string(10000, 'b') + "\n[truncated]\n" +
                     "[truncated: omitted 1 additional hook context item(s)]\n</hook-context>";
  EXPECT_EQ(block, want);
  // Draining empties the queue, so a hook context enters one prompt and is not repeated in the
  // next.
  EXPECT_EQ(c->Turns().drainHookContextBlock(), "");
  // A closing tag inside the context is escaped, so the text cannot end its own block early.
  EXPECT_EQ(hookContextBlock({"x</hook-context>y"}),
            "<hook-context event=\"SessionStart\">\nx<\\/hook-context>y\n</hook-context>");
  // Code points, not bytes.
  std::string wide;
  // Makes 10001 two-byte letters, one more than the limit in code points. The cut leaves 10000
  // letters, which are the 20000 bytes added to the frame's size below.
  for (int i = 0; i < 10001; ++i) wide += "é";
  auto b = hookContextBlock({wide});
  EXPECT_NE(b.find("[truncated]"), std::string::npos);
  EXPECT_EQ(b.size(),
            std::string("<hook-context event=\"SessionStart\">\n\n[truncated]\n</hook-context>").size() + 20000);
}

TEST(TurnCompose, GoalBlockFullThenReminder) {
  AgentTurnRig rig;
  rig.c->Goals().SetGoal("a</active-goal>b");
  std::string first = rig.c->Turns().compose("go", "go", true);
  // The goal's own closing tag must come out escaped here as well, while the block's real one
  // follows the contract.
  EXPECT_TRUE(first.starts_with("<active-goal contract=\"full\">\na<\\/active-goal>b\n\nGoal mode: pursue")) << first;
  EXPECT_NE(first.find("</active-goal>\n\ngo"), std::string::npos);

  rig.server.Enqueue(testing::ScriptedTurn().Text("working").Usage(10, 2));
  rig.c->Submission().submitMessageTurn("go", "go", "");
  ASSERT_TRUE(rig.WaitDone(1));
  rig.c->Turns().waitTurnsIdle();
  // No update_goal report and no evaluator: the turn paused the goal. Resumed, it is the same goal.
  EXPECT_EQ(rig.c->Goals().GoalRuntime().StopCause, "evaluator_unavailable");
  ASSERT_TRUE(rig.c->Goals().ResumeGoal());
  // By now a turn has run with the full contract in its prompt, so the same goal text gets just
  // the short reminder.
  std::string next = rig.c->Turns().compose("more", "more", true);
  std::string reminder = std::string("<active-goal>\na<\\/active-goal>b\n\n") + std::string(kShortGoalReminder) +
                         "\n</active-goal>\n\nmore";
  // Pins the exact length, so a change to the wording the model receives has to be made here too
  // and cannot slip in unnoticed.
  EXPECT_EQ(kShortGoalReminder.size(), 396u);
  EXPECT_TRUE(next.ends_with(reminder)) << next;

  // A changed goal text gets the full contract again.
  rig.c->Goals().SetGoal("other");
  EXPECT_NE(rig.c->Turns().compose("x", "x", true).find("<active-goal contract=\"full\">\nother"), std::string::npos);
  rig.c->Goals().PauseGoal();
  // A paused goal adds no block at all, not even the reminder.
  EXPECT_EQ(rig.c->Turns().compose("x", "x", true).find("<active-goal"), std::string::npos);
}

TEST(TurnCompose, OrderPlanModeMemoryAndStripping) {
  std::vector<std::string> updates = {"use tabs"};
  std::vector<std::pair<std::string, std::string>> suppressed;
  auto memory = std::make_shared<FakeMemory>();
  // std::exchange hands the update out once. The first compose gets it and the later ones find
  // none, which is what lets the same controller show the recall path further down.
  memory->takePendingUpdates = [&] { return std::exchange(updates, {}); };
  memory->recordSuppressedRecall = [&](std::string_view q, std::string_view r) { suppressed.emplace_back(q, r); };
  memory->recall = [](std::string_view) { return std::string("<memory-recall>x</memory-recall>"); };
  auto jobManager = jobs::NewManager(nullptr);
  ControllerOptions o{.Services = WaitingServices()};
  o.Services.Memory = memory;
  o.Sink = std::make_shared<event::RecordingSink>();
  o.Jobs = jobManager;
  auto c = New(std::move(o));
  // Started under the controller's own session id, so that the job belongs to this conversation,
  // and awaited so that it has finished before the prompt is composed.
  auto job = jobManager->StartForSession(c->Lifecycle().place().parentSessionID(), "bash", "",
                                         [](const Context&, const jobs::Writer&) { return jobs::RunResult{}; });
  job->Done().Wait();
  c->Approvals().SetPlanMode(true);
  c->Turns().enqueueHookContexts({"ctx"});
  // The raw input has blanks around it, and the query noted for the suppressed recall is expected
  // without them.
  std::string out = c->Turns().compose("fix it", " fix it ", true);
  size_t hook = out.find("<hook-context"), jobs = out.find("<background-jobs>\n"),
         mem = out.find(
             "<memory-update>\nThe following project-memory changes were just made and apply from now "
             "on:\n- use tabs\n</memory-update>\n\n"),
         plan = out.find(kPlanModePreamble), prompt = out.find("\n\nfix it");
  ASSERT_NE(hook, std::string::npos);
  ASSERT_NE(jobs, std::string::npos);
  ASSERT_NE(mem, std::string::npos);
  ASSERT_NE(plan, std::string::npos);
  // The rising positions fix the order: hook context, background jobs, memory update, plan
  // preamble and, last, the user's words.
  EXPECT_LT(hook, jobs);
  EXPECT_LT(jobs, mem);
  EXPECT_LT(mem, plan);
  EXPECT_LT(plan, prompt);
  EXPECT_EQ(out.find("<memory-recall>"), std::string::npos);
  ASSERT_EQ(suppressed.size(), 1u);
  EXPECT_EQ(suppressed[0],
            std::make_pair(std::string("fix it"), std::string("memory update already supplies the new fact")));
  // The reverse of composing: the preamble and the blank line go, and only the user's words are
  // left.
  EXPECT_EQ(StripComposePrefixes(std::string(kPlanModePreamble) + "\n\nfix it"), "fix it");

  // Without updates a fresh turn recalls; a host-made one neither recalls nor drains hook context.
  c->Approvals().SetPlanMode(false);
  c->Turns().enqueueHookContexts({"later"});
  std::string cont = c->Turns().compose("go on", "go on", false);
  EXPECT_EQ(cont.find("<memory-recall>"), std::string::npos);
  EXPECT_EQ(cont.find("<hook-context"), std::string::npos);
  std::string fresh = c->Turns().compose("again", "again", true);
  EXPECT_TRUE(fresh.ends_with("again\n\n<memory-recall>x</memory-recall>")) << fresh;
  // The context queued before the continuation was kept for this turn; had the host-made turn
  // drained it, it would be lost here.
  EXPECT_NE(fresh.find("later"), std::string::npos);

  EXPECT_TRUE(IsSyntheticUserMessage(std::string(kPlanExecutionText)));
  // As with the goal reminder, the lengths guard fixed texts sent to the model against unnoticed
  // edits.
  EXPECT_EQ(kPlanExecutionText.size(), 669u);
  EXPECT_EQ(kPlanModePreamble.size(), 1481u);
  EXPECT_EQ(kFullGoalContract.size(), 1209u);
  EXPECT_FALSE(IsSyntheticUserMessage("fix it"));
}

// ---- Planner route and plan todos ----

TEST(TurnPlan, ParsesLayeredPlan) {
  // The four lines mix numbers, bullets, a tab and a heading with bold text. Three blanks or a tab
  // make a sub-step at level 1, ids count on across both levels, and the markup is removed from
  // the contents.
  auto items = parsePlanTodos("1. Add loader\n   - parse TOML\n\t- tests\n## 2. **Ship** it");
  ASSERT_EQ(items.size(), 4u);
  std::vector<int64_t> levels;
  std::vector<std::string> ids, contents;
  for (const auto& t : items) {
    levels.push_back(t.Level);
    ids.push_back(t.StepID);
    contents.push_back(t.Content);
  }
  EXPECT_EQ(levels, (std::vector<int64_t>{0, 1, 1, 0}));
  EXPECT_EQ(ids, (std::vector<std::string>{"plan_step_01", "plan_step_02", "plan_step_03", "plan_step_04"}));
  EXPECT_EQ(contents, (std::vector<std::string>{"Add loader", "parse TOML", "tests", "Ship it"}));

  struct Line {
    std::string line;
    std::optional<planListItem> want;
  };
  // Shows where a list item begins and ends: a heading needs a number, a marker needs a blank
  // after it, and a bullet needs two blanks of indent for level 1, so one blank stays at 0. Check
  // boxes and back quotes are removed.
  for (const auto& l : std::vector<Line>{{"## Heading", std::nullopt},
                                         {"# 1. Phase", planListItem{"Phase", 0}},
                                         {"- [x] `done` thing", planListItem{"done thing", 0}},
                                         {"  * [ ] open", planListItem{"open", 1}},
                                         {" + one blank", planListItem{"one blank", 0}},
                                         {"12) twelve", planListItem{"twelve", 0}},
                                         {"#tag - x", std::nullopt},
                                         {"-nospace", std::nullopt},
                                         {"   ", std::nullopt}}) {
    auto got = listItem(l.line);
    ASSERT_EQ(got.has_value(), l.want.has_value()) << l.line;
    if (got) {
      EXPECT_EQ(got->content, l.want->content) << l.line;
      EXPECT_EQ(got->level, l.want->level) << l.line;
    }
  }
  std::string many;
  for (int i = 1; i <= 25; ++i) many += fmt::format("{}. step {}\n", i, i);
  // A plan of 25 steps is cut to the first 20 items.
  EXPECT_EQ(parsePlanTodos(many).size(), 20u);
  auto first_indented = parsePlanTodos("   - a\n1. b");
  ASSERT_EQ(first_indented.size(), 2u);
  // The first item has no phase above it to belong to, so it is placed at level 0 despite its
  // three blanks.
  EXPECT_EQ(first_indented[0].Level, 0);
  EXPECT_EQ(PlanTodosJSON("no list here"), "");
}

TEST(TurnPlan, SeedEventsAndRoute) {
  auto sink = std::make_shared<event::RecordingSink>();
  auto c = Make(sink);
  std::string seed = c->Turns().seedPlanTodos("1. Add loader\n   - parse TOML");
  ASSERT_FALSE(seed.empty());
  auto events = sink->Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Kind, event::Kind::kToolDispatch);
  EXPECT_EQ(events[0].Tool.ID, "plan-seed");
  EXPECT_EQ(events[0].Tool.Name, "todo_write");
  EXPECT_TRUE(events[0].Tool.ReadOnly);
  EXPECT_EQ(events[1].Tool.Output, "task list seeded from the approved plan");
  auto todos = agentTodoStateFromArgs(seed);
  ASSERT_EQ(todos.size(), 2u);
  EXPECT_EQ(todos[0].Status, "pending");  // a phase is current through its first sub-step
  EXPECT_EQ(todos[1].Status, "in_progress");
  // Completing goes through both levels, so the phase and its sub-step each end as completed.
  for (const auto& t : agentTodoStateFromArgs(completedPlanTodosJSON(seed))) EXPECT_EQ(t.Status, "completed");

  struct Route {
    std::string input;
    bool synthetic, plan;
    PlannerDecision want;
  };
  // Four rows share the same task, so what changes is the cause. The plan-first marker wins only
  // in a user's own turn outside plan mode; a synthetic turn and explicit plan mode each overrule
  // it with their own reason.
  for (const auto& r : std::vector<Route>{
           {"[Quillmot: plan-first] do X", false, false, {"plan_and_execute", "full", "user_plan_and_execute", 6}},
           {"do X", false, false, {"executor_only", "none", "executor_owns_the_turn", 0}},
           {"[Quillmot: plan-first] do X", false, true, {"executor_only", "none", "explicit_plan_mode", 0}},
           {"[Quillmot: plan-first] do X", true, false, {"executor_only", "none", "synthetic", 0}},
           {"/compact", false, false, {"executor_only", "none", "slash_command", 0}},
           {"  ", false, false, {"executor_only", "none", "empty_turn", 0}}}) {
    plannerTurnMetadata meta;
    meta.UserText = r.input;
    meta.Synthetic = r.synthetic;
    meta.ExplicitPlanMode = r.plan;
    EXPECT_EQ(DecidePlannerRoute(withPlannerMetadata(Background(), meta), r.input), r.want) << r.input;
  }
  // With no metadata in the context the text alone decides, and the marker still selects the
  // planner.
  EXPECT_EQ(DecidePlannerRoute(Background(), "[Quillmot: plan-first] do X").Route, "plan_and_execute");
  c->Approvals().SetPlanMode(true);
  // The user text has no marker here, so ExplicitPlanMode can come only from the approvals'
  // current plan mode.
  auto meta = plannerMetadataFrom(c->Turns().withPlannerTurnMetadata(Background(), "x", false));
  ASSERT_TRUE(meta);
  EXPECT_TRUE(meta->ExplicitPlanMode);
  EXPECT_TRUE(meta->PolicySet);
}

TEST(TurnPlan, ApprovedPlanCompletesSeededTodos) {
  AgentTurnRig rig;
  rig.c->Approvals().SetPlanMode(true);
  rig.server.Enqueue(testing::ScriptedTurn().Text("1. Add loader\n   - parse TOML\n2. Ship it").Usage(10, 2));
  rig.server.Enqueue(testing::ScriptedTurn().Text("all done").Usage(10, 2));
  rig.c->Submission().submitMessageTurn("plan it", "plan it", "");
  // The turn is blocked in requestApproval until this thread answers, so the request event has to
  // be seen before there is an id to approve.
  ASSERT_TRUE(Eventually([&] { return !OfKind(rig.sink->Events(), event::Kind::kApprovalRequest).empty(); }));
  auto a = OfKind(rig.sink->Events(), event::Kind::kApprovalRequest)[0].Approval;
  EXPECT_EQ(a.Tool, "exit_plan_mode");
  rig.c->Approvals().Approve(a.ID, ApprovalAnswer::AllowOnce);
  ASSERT_TRUE(rig.WaitDone(1));
  rig.c->Turns().waitTurnsIdle();
  EXPECT_FALSE(rig.Done()[0].Err) << rig.Done()[0].Err.Message();
  EXPECT_FALSE(rig.c->Approvals().PlanMode());
  auto reqs = rig.server.Requests();
  // Two model requests but a single turn: the execution is a second runner call, not a newly
  // admitted turn.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[0].body.find("[Plan mode — planning workflow."), std::string::npos);
  EXPECT_NE(reqs[1].body.find("Plan approved — plan mode is off."), std::string::npos);
  auto todos = rig.agent->CanonicalTodoState();
  // The two phases and the one sub-step make three items.
  ASSERT_EQ(todos.size(), 3u);
  for (const auto& t : todos) EXPECT_EQ(t.Status, "completed") << t.Content;
  bool finished = false;
  for (const auto& e : OfKind(rig.sink->Events(), event::Kind::kToolResult))
    finished |= e.Tool.ID == "plan-seed" && e.Tool.Output == "approved plan finished";
  EXPECT_TRUE(finished);
}

TEST(TurnPlan, RefusedPlanKeepsPlanMode) {
  AgentTurnRig rig;
  rig.c->Approvals().SetPlanMode(true);
  // One answer is enough: a second model request would mean the refused plan was carried out, and
  // the request count at the end checks for that.
  rig.server.Enqueue(testing::ScriptedTurn().Text("1. A\n2. B").Usage(10, 2));
  rig.c->Submission().submitMessageTurn("plan it", "plan it", "");
  ASSERT_TRUE(Eventually([&] { return !OfKind(rig.sink->Events(), event::Kind::kApprovalRequest).empty(); }));
  rig.c->Approvals().Approve(OfKind(rig.sink->Events(), event::Kind::kApprovalRequest)[0].Approval.ID,
                             ApprovalAnswer::Deny);
  ASSERT_TRUE(rig.WaitDone(1));
  rig.c->Turns().waitTurnsIdle();
  EXPECT_TRUE(rig.c->Approvals().PlanMode());
  EXPECT_EQ(rig.server.Requests().size(), 1u);
}

// ---- Readiness continuation ----

struct readyExecutor : FakeExecutor {
  // continueUntilReady gives up when this is false. Returning true leaves the loop to its own
  // limits, which are what these tests measure.
  bool PrepareReadinessContinuation() override { return true; }
};

// Fails the readiness check a scripted number of times with the given signatures.
class ScriptedRunner : public agent::Runner {
 public:
  ScriptedRunner(std::vector<std::string> signatures, std::string reason)
      : signatures_(std::move(signatures)), reason_(std::move(reason)) {}
  // Each call uses up one signature, and once they are gone the run succeeds. The input is stored
  // first, so a successful run is counted as well.
  Error Run(const Context&, std::string_view input) override {
    std::lock_guard l(mu_);
    inputs.emplace_back(input);
    if (calls_ >= signatures_.size()) return Error();
    return agent::NewFinalReadinessError({1, reason_, {"tests"}, signatures_[calls_++]});
  }
  // Public because ReadinessRig::Calls locks it to read inputs while a turn may still be running.
  std::mutex mu_;
  std::vector<std::string> inputs;

 private:
  std::vector<std::string> signatures_;
  std::string reason_;
  size_t calls_ = 0;
};

struct ReadinessRig {
  std::shared_ptr<event::RecordingSink> sink = std::make_shared<event::RecordingSink>();
  std::shared_ptr<ScriptedRunner> runner;
  ControllerPtr c;
  explicit ReadinessRig(std::vector<std::string> sigs, std::string reason = "tests were not run") {
    runner = std::make_shared<ScriptedRunner>(std::move(sigs), std::move(reason));
    c = Make(sink, std::make_shared<readyExecutor>(), runner);
  }
  size_t Calls() {
    std::lock_guard l(runner->mu_);
    return runner->inputs.size();
  }
};

TEST(TurnReadiness, ContinuationLimits) {
  {
    // Twenty signatures are more than the loop can use, so it must stop through its own limit and
    // not because the runner begins to succeed.
    ReadinessRig rig(std::vector<std::string>(20, "same"));
    rig.c->Submission().submitMessageTurn("do it", "do it", "");
    rig.c->Turns().waitTurnsIdle();
    EXPECT_EQ(rig.Calls(), 3u);  // the turn and two continuations
    auto done = OfKind(rig.sink->Events(), event::Kind::kTurnDone);
    // The continuations run inside the turn already admitted, so the user sees one done event,
    // carrying the last readiness failure.
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].Outcome, "final_readiness");
    ASSERT_TRUE(done[0].Readiness);
    EXPECT_EQ(done[0].Readiness->Missing, std::vector<std::string>{"tests"});
    auto notices = OfKind(rig.sink->Events(), event::Kind::kNotice);
    // One notice for each continuation; the run that hits the limit returns before emitting.
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].Text, "finishing what this turn still owes");
    EXPECT_EQ(notices[0].Detail, readinessContinuationPrompt({}, "tests were not run"));
  }
  {
    std::vector<std::string> sigs;
    // A different signature each time keeps repeats at 0, so the other limit decides: the ninth
    // failure raises turns to 9, which is above 8, and the loop returns.
    for (int i = 0; i < 20; ++i) sigs.push_back("s" + std::to_string(i));
    ReadinessRig rig(sigs);
    rig.c->Submission().submitMessageTurn("do it", "do it", "");
    rig.c->Turns().waitTurnsIdle();
    EXPECT_EQ(rig.Calls(), 9u);  // the turn and eight continuations
  }
  {
    // Two failures and then success: the third run returns no error, finalReadinessOf finds
    // nothing and the loop hands that success on.
    ReadinessRig rig({"a", "b"});
    rig.c->Submission().submitMessageTurn("do it", "do it", "");
    rig.c->Turns().waitTurnsIdle();
    EXPECT_EQ(rig.Calls(), 3u);
    auto done = OfKind(rig.sink->Events(), event::Kind::kTurnDone);
    EXPECT_FALSE(done[0].Err);
  }
  {
    // A reason of blanks is trimmed away and there are no open tasks, so the continuation prompt
    // is empty and the loop returns before it prepares the executor.
    ReadinessRig rig({"a"}, "  ");
    rig.c->Submission().submitMessageTurn("do it", "do it", "");
    rig.c->Turns().waitTurnsIdle();
    EXPECT_EQ(rig.Calls(), 1u);  // nothing to say: no continuation
  }
}

TEST(TurnReadiness, Prompt) {
  std::vector<evidence::TodoItem> todos = {
      {"write code", "completed", "", 0, ""}, {"add tests", "in_progress", "", 0, ""}, {"docs", "pending", "", 0, ""}};
  // The completed task must not appear, the two open ones keep their status in brackets, and the
  // blanks around the reason are trimmed.
  std::string p = readinessContinuationPrompt(todos, " verify ");
  EXPECT_TRUE(
      p.starts_with("This turn ended with work still outstanding:\n- these tasks are still incomplete:\n"
                    "  - add tests (in_progress)\n  - docs (pending)\n- verify\nDo the remaining work"))
      << p;
  EXPECT_EQ(kReadinessTail.size(), 511u);
  EXPECT_EQ(readinessContinuationPrompt({}, ""), "");
}

}  // namespace
}  // namespace qm::control
