// A controller over the real agent and the scripted provider server, with a
// session folder, for the lifecycle, snapshot and crash tests.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "agent/agent.h"
#include "control/controller.h"
#include "event/recording_sink_test.h"
#include "netclient/proxy.h"
#include "provider/anthropic/anthropic.h"
#include "testing/provider_server.h"
#include "tool/registry.h"

namespace qm::control::testrig {

// Returns its arguments behind "echo:", which makes the result of a tool round predictable. The
// name must stay the one that AnswerWithTool scripts.
class EchoTool : public tool::Tool {
 public:
  std::string Description() const override { return "echoes its arguments"; }
  Result<std::string> Execute(const Context&, std::string_view args) override { return "echo:" + std::string(args); }
  std::string Name() const override { return "echo"; }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override { return R"({"type":"object"})"; }
};

// Counts the session hooks.
class RecordingHooks : public HookRunner {
 public:
  Verdict PermissionRequest(const Context&, std::string_view, std::string_view, std::string_view) override {
    return Verdict::None;
  }
  void Notification(const Context&, std::string_view, std::string_view) override {}
  // Records the source and returns one padded and one blank entry, so turns run with untidy hook
  // output.
  std::vector<std::string> SessionStart(const Context&, std::string_view source) override {
    std::lock_guard l(mu);
    starts.emplace_back(source);
    return {"  hook context  ", " "};
  }
  void SessionEnd(const Context&, std::string_view reason) override {
    std::lock_guard l(mu);
    ends.emplace_back(reason);
  }
  int sessionStarts() {
    std::lock_guard l(mu);
    return int(starts.size());
  }
  int sessionEnds() {
    std::lock_guard l(mu);
    return int(ends.size());
  }
  // Guards starts and ends, so a test may read the counts while a controller calls the hooks from
  // another thread.
  std::mutex mu;
  std::vector<std::string> starts;
  std::vector<std::string> ends;
};

inline constexpr std::string_view kSystemPrompt = "you are a test agent";

// Members are destroyed in reverse order, after the destructor body has closed the controller, so
// the server outlives the agent and the controller that send it requests. Keep server first for
// that reason.
struct TurnRig {
  testing::ScriptedProviderServer server;
  std::shared_ptr<event::RecordingSink> sink = std::make_shared<event::RecordingSink>();
  std::shared_ptr<tool::Registry> tools = std::make_shared<tool::Registry>();
  agent::AgentPtr agent;
  std::shared_ptr<AgentExecutor> exec;
  ControllerPtr c;

  // opts gets the executor, runner, sink, system prompt and model reference filled in.
  explicit TurnRig(ControllerOptions opts) {
    tools->Add(std::make_shared<EchoTool>());
    provider::Config cfg;
    cfg.Name = "scripted";
    cfg.Model = "m";
    cfg.APIKey = "sk-test";
    cfg.BaseURL = server.AnthropicBaseURL();
    // Proxying is off so that a proxy configured on the machine does not catch the requests meant
    // for the scripted server.
    cfg.Extra.emplace("proxy_spec", netclient::ProxySpec{.mode = "off"});
    auto client = provider::anthropic::NewClient(cfg);
    auto session = std::make_shared<agent::Session>();
    // The history starts with the system message, as a saved conversation needs one.
    session->Add(systemMessage(std::string(kSystemPrompt)));
    agent::Options ao;
    // The fallback joins the Name and Model of cfg; a test that sets its own reference, such as
    // "anth/m", keeps it while still talking to the scripted server.
    ao.ModelRef = opts.ModelRef.empty() ? "scripted/m" : opts.ModelRef;
    ao.Gate = std::make_shared<tool::GateSwitch>();
    agent = agent::New(*client, tools, session, sink, ao);
    exec = std::make_shared<AgentExecutor>(agent);
    // Replaces whatever executor the caller had set, so the controller and the rig share one
    // agent.
    opts.Executor = exec;
    opts.Sink = sink;
    if (opts.SystemPrompt.empty()) opts.SystemPrompt = std::string(kSystemPrompt);
    c = New(std::move(opts));
  }
  ~TurnRig() {
    // Runs even if the test closed the controller itself; a second Close does no harm.
    if (c) c->Close();
  }

  // A text answer.
  void Answer(std::string text) { server.Enqueue(testing::ScriptedTurn().Text(std::move(text)).Usage(10, 2)); }
  // One echo tool round, then a text answer.
  void AnswerWithTool(const std::string& id, std::string text) {
    // Queues two answers in order: the first request gets the echo call, and the request that
    // carries the tool's result gets the text.
    server.Enqueue(testing::ScriptedTurn().ToolUse(id, "echo", {R"({"x":1})"}).StopReason("tool_use").Usage(10, 2));
    Answer(std::move(text));
  }

  // The least synchronous turn: admit, autosave beside it, run, the
  // end-of-turn save, finish.
  Error Turn(std::string_view input) {
    // Comes first because both the autosave and the final save need a path to write to.
    c->Lifecycle().switching().EnsureSessionPath();
    // Counted before the run, so the save afterwards can tell whether the turn added anything.
    const size_t before = c->Lifecycle().saves().messageCount();
    Context ctx = c->Turns().BeginTurn(Background());
    c->Lifecycle().saves().startAutosave(ctx);
    c->Lifecycle().switching().maybeSessionStart(ctx);
    // A failed run does not return at once: what was said is still saved and the turn is finished,
    // or later session changes would be refused.
    Error run = c->runner()->Run(ctx, input);
    auto [saved, err] = c->Lifecycle().saves().snapshotActivityIfChanged(before);
    c->Turns().FinishTurn();
    // The run's error wins; a save error shows only when the run succeeded.
    return run ? run : err;
  }
};

// The texts of the messages of one role.
inline std::vector<std::string> Contents(const std::vector<provider::Message>& messages, std::string_view role) {
  // Keeps the order of the conversation, which lets tests compare whole lists.
  std::vector<std::string> out;
  for (const auto& m : messages)
    if (m.Role == role) out.push_back(m.Content);
  return out;
}

}  // namespace qm::control::testrig
