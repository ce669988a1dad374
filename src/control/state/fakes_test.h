// Fakes for the tests of the controller and of its components: an executor
// that records what it is given, a scripted Auto Guard gate, and small
// helpers over recorded events.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "agent/context/session.h"
#include "control/state/executor.h"
#include "event/event.h"
#include "event/recording_sink_test.h"
#include "recovery/recovery.h"

namespace qm::control::testfakes {

// Stands in for an executor in tests by holding what the setters are given and handing it back
// through the getters. Run returns an empty Error at once and ignores the prompt, so a turn driven
// through it succeeds without touching the session. The shared pointers and the plan flag are
// atomics, while the preset and the session share mu_, so one thread may set while another reads.
class FakeExecutor : public Executor {
 public:
  // Starts with an empty session, so Session() is non-null before any SetSession.
  FakeExecutor() : session_(std::make_shared<agent::Session>()) {}
  Error Run(const Context&, std::string_view) override { return Error(); }
  void SetGate(std::shared_ptr<tool::Gate> g) override { gate_.store(std::move(g)); }
  std::shared_ptr<tool::Gate> Gate() const override { return gate_.load(); }
  void SetAsker(std::shared_ptr<agent::Asker> a) override { asker_.store(std::move(a)); }
  std::shared_ptr<agent::Asker> Asker() const override { return asker_.load(); }
  void SetSandboxEscapeApprover(std::shared_ptr<sandbox::EscapeApprover> a) override { escape_.store(std::move(a)); }
  std::shared_ptr<sandbox::EscapeApprover> SandboxEscapeApprover() const override { return escape_.load(); }
  void SetConfigWriteApprover(std::shared_ptr<tool::ConfigWriteApprover> a) override { cw_.store(std::move(a)); }
  std::shared_ptr<tool::ConfigWriteApprover> ConfigWriteApprover() const override { return cw_.load(); }
  void SetRecoveryGate(std::shared_ptr<recovery::Gate> g) override { recovery_.store(std::move(g)); }
  void SetAgentPreset(std::string_view p) override {
    std::lock_guard l(mu_);
    preset_ = std::string(p);
  }
  std::string AgentPreset() const override {
    std::lock_guard l(mu_);
    return preset_;
  }
  void SetPlanMode(bool on) override { plan_ = on; }
  bool PlanMode() const override { return plan_; }
  // The two language settings are dropped, so a test cannot read them back from here.
  void SetResponseLanguage(std::string_view) override {}
  void SetReasoningLanguage(std::string_view) override {}
  agent::SessionPtr Session() const override {
    std::lock_guard l(mu_);
    return session_;
  }
  // Null swaps in a fresh empty session instead of storing null, which keeps Session() non-null
  // for callers that dereference it.
  void SetSession(agent::SessionPtr s) override {
    std::lock_guard l(mu_);
    session_ = s ? std::move(s) : std::make_shared<agent::Session>();
  }

  // Not an override: it exists so a test that holds the concrete type can see which gate
  // SetRecoveryGate received.
  std::shared_ptr<recovery::Gate> RecoveryGate() const { return recovery_.load(); }

 private:
  mutable std::mutex mu_;
  std::string preset_ = "balanced";
  std::atomic<bool> plan_{false};
  agent::SessionPtr session_;
  std::atomic<std::shared_ptr<tool::Gate>> gate_;
  std::atomic<std::shared_ptr<agent::Asker>> asker_;
  std::atomic<std::shared_ptr<sandbox::EscapeApprover>> escape_;
  std::atomic<std::shared_ptr<tool::ConfigWriteApprover>> cw_;
  std::atomic<std::shared_ptr<recovery::Gate>> recovery_;
};

// Records approvals and resolutions in public members that a test inspects directly. The
// containers are guarded by mu, so a test that reads them while other threads still call the gate
// has to lock mu itself; episodes is atomic and needs no lock.
class FakeRecoveryGate : public recovery::Gate {
 public:
  // Looks only at the approval id, the second half of each pair. After BindApprovalID("t1", "a7"),
  // HasApproval("a7") is true and HasApproval("t1") is false. Resolve does not remove the binding,
  // so the id still counts afterwards.
  bool HasApproval(std::string_view id) const override {
    std::lock_guard l(mu);
    for (const auto& b : bound)
      if (b.second == id) return true;
    return false;
  }
  // Accepts an id whether or not it was bound and reports success; calls are kept in order,
  // duplicates included.
  Result<> Resolve(std::string_view id, std::string_view action, std::string_view note) override {
    std::lock_guard l(mu);
    resolved.emplace_back(std::string(id), std::string(action), std::string(note));
    return Ok();
  }
  void BindApprovalID(std::string_view task, std::string_view id) override {
    std::lock_guard l(mu);
    bound.emplace_back(std::string(task), std::string(id));
  }
  void BeginEpisode() override { ++episodes; }
  std::vector<std::string> OnModeChange(std::string_view) override { return {}; }
  // Null clears the stored states, so a following Snapshot gives an empty value.
  void Restore(const recovery::TaskStates* t) override {
    std::lock_guard l(mu);
    restored = t ? *t : recovery::TaskStates{};
  }
  recovery::TaskStates Snapshot() const override {
    std::lock_guard l(mu);
    return restored;
  }
  // Must not lock mu itself: Snapshot takes it, and the mutex is not recursive.
  recovery::TaskStates PersistenceSnapshot() const override { return Snapshot(); }
  void FlushPersistence(std::string_view) override {}
  recovery::Metrics GetMetrics() const override { return {}; }
  recovery::Metrics DrainMetrics() override { return {}; }

  mutable std::mutex mu;
  std::vector<std::pair<std::string, std::string>> bound;
  std::vector<std::tuple<std::string, std::string, std::string>> resolved;
  recovery::TaskStates restored;
  std::atomic<int> episodes{0};
};

// Polls pred until it holds, for up to 20 s.
template <class F>
bool Eventually(F pred) {
  // 4000 rounds of 5 ms make the 20 s; time spent inside pred comes on top. pred is tested before
  // the first sleep, so a condition that already holds costs no wait.
  for (int i = 0; i < 4000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look, for a condition that came true during the final sleep.
  return pred();
}

// The arguments of a bash call of cmd.
inline std::string BashArgs(std::string_view cmd) {
  // cmd is copied in without escaping, so pass text that is already valid inside a JSON string.
  // For ls the result is {"command":"ls"}.
  return std::string(R"({"command":")") + std::string(cmd) + "\"}";
}

// Counts events of one kind.
inline size_t CountKind(const std::vector<event::Event>& events, event::Kind kind) {
  size_t n = 0;
  for (const auto& e : events) n += e.Kind == kind;
  return n;
}

// Returns copies in recorded order, so the result stays usable after the source vector changes.
inline std::vector<event::Event> OfKind(const std::vector<event::Event>& events, event::Kind kind) {
  std::vector<event::Event> out;
  for (const auto& e : events)
    if (e.Kind == kind) out.push_back(e);
  return out;
}

}  // namespace qm::control::testfakes
