// Small real tools for the tool-pipeline tests: readers that can meet each
// other to prove they ran side by side, a file writer that can fail, a tool
// with a schema to check arguments against, and fakes of the guard and the
// permission gate.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "agent/execute_internal.h"
#include "agent/turn_rig_test.h"
#include "event/recording_sink_test.h"
#include "testing/temp_dir.h"

namespace qm::agent {

// Counts the calls inside Execute; a reader with meet = n waits (up to 5 s)
// until n readers in all have arrived, so readers run one by one are seen.
struct Rendezvous {
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  // A running total that nothing lowers, so it spans batches: after three readers have come, two
  // more that want to meet must ask for 5. With 2 they would pass at once.
  int arrived = 0;
  // The highest value inside has had. With meet = 3 the first two readers stay counted while they
  // wait for the third, so 3 proves overlap; readers run one after another would leave it at 1.
  int maxInside = 0;
  std::vector<std::string> order;
};

class ReadTool : public tool::Tool {
 public:
  ReadTool(std::string name, std::shared_ptr<Rendezvous> rv, std::string output = "read ok")
      : name_(std::move(name)), rv_(std::move(rv)), output_(std::move(output)) {}
  std::string Description() const override { return "reads"; }
  Result<std::string> Execute(const Context&, std::string_view args) override {
    int meet = 0;
    int sleepMs = 0;
    // With exceptions switched off a bad parse gives a discarded value, which is not an object, so
    // malformed arguments leave both numbers at 0 and the call still succeeds.
    auto doc = nlohmann::json::parse(args, nullptr, false);
    if (doc.is_object()) {
      meet = doc.value("meet", 0);
      sleepMs = doc.value("sleep_ms", 0);
    }
    {
      std::unique_lock lock(rv_->mu);
      ++rv_->inside;
      ++rv_->arrived;
      rv_->maxInside = std::max(rv_->maxInside, rv_->inside);
      rv_->order.push_back(std::string(args));
      rv_->cv.notify_all();
      // Waiting gives up the lock, so later readers can get in and raise arrived. The outcome of
      // the wait is dropped: after the timeout the reader goes on and returns its normal text, so
      // a test must look at maxInside to learn whether the meeting took place.
      if (meet > 0) rv_->cv.wait_for(lock, std::chrono::seconds(5), [&] { return rv_->arrived >= meet; });
    }
    // Sleeps without the lock, so others can enter and leave meanwhile, while this reader still
    // counts as inside.
    if (sleepMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
    {
      std::lock_guard lock(rv_->mu);
      --rv_->inside;
    }
    return output_;
  }
  std::string Name() const override { return name_; }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override { return R"({"type":"object"})"; }

 private:
  std::string name_;
  std::shared_ptr<Rendezvous> rv_;
  std::string output_;
};

// {"path": p, "text": t, "fail": bool}: writes t to p under dir, or fails.
class EditTool : public tool::Tool, public tool::PathWriter {
 public:
  explicit EditTool(std::filesystem::path dir, std::function<void()> side = nullptr)
      : dir_(std::move(dir)), side_(std::move(side)) {}
  std::string Description() const override { return "writes a file"; }
  Result<std::string> Execute(const Context&, std::string_view args) override {
    // Counted before anything can fail, so runs tells a call that was refused (not counted) from
    // one that ran and failed.
    ++runs;
    // Runs before the write, and even for a call that is going to fail. A test can cancel the
    // context from here and the write still goes through, as Execute does not look at the context.
    if (side_) side_();
    auto doc = nlohmann::json::parse(args, nullptr, false);
    if (doc.value("fail", false)) return Fail(Error::New("edit failed"));
    // The temporary stream closes at the end of the statement, so the file is written before the
    // result goes back. {"path":"c.txt"} alone creates an empty c.txt. The folder must exist
    // already, as ofstream makes none.
    std::ofstream(dir_ / doc.value("path", std::string("x.txt"))) << doc.value("text", std::string());
    return std::string("edited");
  }
  std::string Name() const override { return "edit"; }
  bool ReadOnly() const override { return false; }
  std::string Schema() const override {
    return R"({"type":"object","properties":{"path":{"type":"string"},"text":{"type":"string"},"fail":{"type":"boolean"}}})";
  }
  bool WritesNamedPaths() const override { return true; }
  std::atomic<int> runs{0};

 private:
  std::filesystem::path dir_;
  std::function<void()> side_;
};

// Answers a fixed text, or fails with it; its schema and hint are given.
class FixedTool : public tool::Tool, public tool::SnipHinter, public tool::PagedTool {
 public:
  FixedTool(std::string name, std::string output, bool fail = false, bool read_only = true,
            std::string schema = R"({"type":"object"})")
      : name_(std::move(name)),
        output_(std::move(output)),
        fail_(fail),
        readOnly_(read_only),
        schema_(std::move(schema)) {}
  std::string Description() const override { return "fixed"; }
  Result<std::string> Execute(const Context&, std::string_view) override {
    ++runs;
    if (fail_) return Fail(Error::New(output_));
    return output_;
  }
  std::string Name() const override { return name_; }
  bool ReadOnly() const override { return readOnly_; }
  std::string Schema() const override { return schema_; }
  tool::SnipHint SnipHint() const override { return hint; }
  bool Paged() const override { return paged; }

  tool::SnipHint hint{80, 12, 10000, 2000};
  bool paged = false;
  std::atomic<int> runs{0};

 private:
  std::string name_;
  std::string output_;
  bool fail_;
  bool readOnly_;
  std::string schema_;
};

// An MCP tool of a server that may be authorised and may be destructive.
class MCPTool : public FixedTool,
                public tool::MCPMetadata,
                public tool::MCPServerAuthorization,
                public tool::MCPAnnotations {
 public:
  // The flags are independent of each other and of the name. The base gets fail = false, so a
  // refusal seen for such a tool comes from the pipeline and not from Execute.
  MCPTool(std::string name, bool authorized, bool destructive, bool read_only)
      : FixedTool(std::move(name), "mcp ok", false, read_only), authorized_(authorized), destructive_(destructive) {}
  std::string MCPRawToolName() const override { return "raw"; }
  // Stays the same whatever the registered name says: a tool called mcp__other__x reports srv as
  // well.
  std::string MCPServerName() const override { return "srv"; }
  bool MCPServerAuthorized() const override { return authorized_; }
  bool MCPDestructiveHint() const override { return destructive_; }

 private:
  bool authorized_;
  bool destructive_;
};

// Answers every call with the configured verdict and counts the calls.
class FakeGate : public tool::Gate, public tool::ExplicitDenyGate {
 public:
  tool::GateVerdict Check(const Context&, std::string_view tool, std::string_view, bool) override {
    std::lock_guard lock(mu);
    checked.push_back(std::string(tool));
    return verdict;
  }
  // Leaves no trace in checked, which lets a test tell a look at the deny list from a real
  // permission question. It takes no lock, so fill denied before a batch starts.
  bool ExplicitlyDenies(std::string_view tool, std::string_view) const override {
    return denied.contains(std::string(tool));
  }
  tool::GateVerdict verdict{.Allowed = true};
  std::set<std::string> denied;
  std::mutex mu;
  std::vector<std::string> checked;
};

// Stores what the pipeline proposes and observes, and answers with values the test sets between
// batches. Its vectors have no lock, so use it where the calls come one at a time.
class FakeRecoveryGate : public RecoveryGate {
 public:
  std::pair<RecoveryDecision, Error> BeforeMutation(const Context&, const RecoveryProposal& p) override {
    proposals.push_back(p);
    return {decision, Error()};
  }
  std::string ObserveResult(const Context&, const RecoveryObservation& o) override {
    observations.push_back(o);
    return notice;
  }
  // Lets mutations through by default. After assigning {} the pipeline reports the mutation as
  // declined by Auto Guard.
  RecoveryDecision decision{.Allow = true};
  std::string notice;
  std::vector<RecoveryProposal> proposals;
  std::vector<RecoveryObservation> observations;
};

inline provider::ToolCall Call(std::string id, std::string name, std::string args = "{}") {
  provider::ToolCall c;
  c.ID = std::move(id);
  c.Name = std::move(name);
  c.Arguments = std::move(args);
  return c;
}

// An agent over a registry of test tools, with its spill folder inside dir.
struct PipelineRig {
  testing::TempDir dir;
  std::shared_ptr<event::RecordingSink> sink = std::make_shared<event::RecordingSink>();
  std::shared_ptr<tool::Registry> tools = std::make_shared<tool::Registry>();
  SessionPtr session = std::make_shared<Session>();
  std::shared_ptr<Rendezvous> rv = std::make_shared<Rendezvous>();

  // Just names the folder; Make creates it. Tools may be built with this path before Make, but
  // must not write until it has run.
  std::filesystem::path work() const { return dir.Path() / "ws"; }
  std::string sessionPath() const { return (dir.Path() / "s.jsonl").string(); }

  // Fills in the two paths only where the test left them empty. Registry, session and sink belong
  // to the rig, so two agents made from one rig would share them.
  AgentPtr Make(Options o = {}) {
    std::filesystem::create_directories(work());
    if (o.WriteWorkspaceRoot.empty()) o.WriteWorkspaceRoot = work().string();
    if (o.SessionPath.empty()) o.SessionPath = sessionPath();
    // The script is empty because the tests hand their calls straight to executeBatch and need no
    // model reply.
    auto p = std::make_shared<ChunkScriptProvider>(std::vector<std::vector<provider::Chunk>>{});
    return New(p, tools, session, sink, std::move(o));
  }

  // Walks the events since the rig was made, not since the last batch, and keeps the tool results
  // in the order they were sent; dispatches and notices are passed over.
  std::vector<event::Tool> Cards() {
    std::vector<event::Tool> out;
    for (const auto& e : sink->Events()) {
      if (e.Kind == event::Kind::kToolResult) out.push_back(e.Tool);
    }
    return out;
  }
};

}  // namespace qm::agent

namespace qm::agent {

class FakeHooks : public ToolHooks {
 public:
  bool HasPostLLMCall() override { return false; }
  std::string PostLLMCall(const Context&, std::string_view text, int) override { return std::string(text); }
  void PostToolUse(const Context&, std::string_view tool, std::string_view, std::string_view) override {
    log.push_back("post:" + std::string(tool));
  }
  void PostToolUseFailure(const Context&, std::string_view tool, std::string_view, std::string_view,
                          const Error&) override {
    log.push_back("failure:" + std::string(tool));
  }
  std::string PreCompact(const Context&, std::string_view) override { return ""; }
  std::pair<bool, std::string> PreToolUse(const Context&, std::string_view tool, std::string_view) override {
    log.push_back("pre:" + std::string(tool));
    // The attempt is logged even when it blocks. With block set and reason empty, the pipeline has
    // to supply its own wording.
    return {block, reason};
  }
  void SubagentStop(const Context&, std::string_view) override { log.push_back("subagent_stop"); }
  bool block = false;
  std::string reason;
  std::vector<std::string> log;
};

class FakeStore : public checkpoint::Store {
 public:
  void RecordGap(std::string_view reason, std::string_view, std::string_view tool, std::string_view) override {
    gaps.push_back(std::string(reason) + ":" + std::string(tool));
  }
  checkpoint::MutationBarrier& Barrier() override { return barrier; }
  // A real barrier and not a fake, so a test can try to enter it and read its generation to prove
  // that writers have left.
  checkpoint::MutationBarrier barrier;
  std::vector<std::string> gaps;
};

class FakeObserver : public checkpoint::MutationObserver {
 public:
  std::shared_ptr<checkpoint::Store> store() override { return store_; }
  void BeforeMutationFromChange(std::string_view tool, const diff::Change& c) override {
    log.push_back("before:" + std::string(tool) + ":" + c.Path);
  }
  void AfterMutation(std::string_view path, std::string_view tool) override {
    log.push_back("after:" + std::string(tool) + ":" + std::string(path));
  }
  int64_t OwnershipTurn() const override { return 0; }
  std::shared_ptr<checkpoint::MutationObserver> CloneForSubagent(std::string, int64_t, bool) override {
    return nullptr;
  }
  Result<> RegisterWriter(std::string_view, std::string_view, int64_t) override { return Ok(); }
  void UnregisterWriter(std::string_view) override {}
  std::shared_ptr<FakeStore> store_ = std::make_shared<FakeStore>();
  std::vector<std::string> log;
};

// An edit tool that previews its change.
class PreviewEditTool : public EditTool, public tool::Previewer {
 public:
  using EditTool::EditTool;
  std::string Name() const override { return "edit_file"; }
  // Builds the change from the arguments alone, without touching the file or counting a run. The
  // text "two" gives the diff "+two", and Added is 1 whatever the text holds.
  Result<diff::Change> Preview(const Context&, std::string_view args) override {
    auto doc = nlohmann::json::parse(args, nullptr, false);
    diff::Change c;
    c.Path = doc.value("path", std::string());
    c.NewText = doc.value("text", std::string());
    c.Diff = "+" + c.NewText;
    c.Added = 1;
    return c;
  }
};

}  // namespace qm::agent

namespace qm::agent {

// A proxy: "call" runs the target with the given (possibly empty) arguments,
// "done" is completed by the host, anything else fails to resolve.
class ProxyTool : public FixedTool, public tool::CallResolver {
 public:
  ProxyTool(tool::ToolPtr target, std::string args)
      : FixedTool("use_capability", "proxy", false, false), target_(std::move(target)), args_(std::move(args)) {}
  Result<tool::ResolvedCall> ResolveCall(const Context&, std::string_view args) override {
    auto doc = nlohmann::json::parse(args, nullptr, false);
    std::string action = doc.is_object() ? doc.value("action", std::string()) : "";
    tool::ResolvedCall r;
    r.DisplayName = "use_capability";
    r.ProxyAction = "call";
    r.CapabilityID = "tool:" + target_->Name();
    if (action == "call") {
      r.TargetName = target_->Name();
      // The target gets the arguments fixed in the constructor, not those of this call.
      r.Args = args_;
      r.Target = target_;
      r.ReadOnly = target_->ReadOnly();
      // Resolving alone leaves commits untouched; it goes up when the pipeline runs Commit. The
      // lambda holds a raw this, so the proxy must outlive the resolved call.
      r.Commit = [this]() -> Result<> {
        ++commits;
        return Ok();
      };
      return r;
    }
    if (action == "done") {
      r.SkipExecute = true;
      r.HostCompleted = true;
      r.ReadOnly = true;
      r.Result = "completed by the host";
      return r;
    }
    // Two lines, so a test can see where the pipeline keeps the whole message and where just the
    // first line.
    return Fail(Error::New("no such capability\nsecond line"));
  }
  int commits = 0;

 private:
  tool::ToolPtr target_;
  std::string args_;
};

// Records the arguments it ran with.
class ArgsTool : public FixedTool {
 public:
  using FixedTool::FixedTool;
  // Replaces the counting version, so runs stays 0 here and the fixed output and fail flag have no
  // effect.
  Result<std::string> Execute(const Context&, std::string_view args) override {
    return "ran with " + std::string(args);
  }
};

}  // namespace qm::agent
