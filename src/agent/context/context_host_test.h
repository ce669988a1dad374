// A stand-in for the agent as the context components see it, for tests that
// drive the components alone: a session, a sink, pass-through interceptors,
// the running turn a test names, and a step run when a summary comes back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/context/context_host.h"
#include "event/recording_sink_test.h"

namespace qm::agent::contexttest {

class HostStub : public ContextHost {
 public:
  explicit HostStub(SessionPtr session) : session_(std::move(session)) {}
  SessionPtr Session() const override { return session_; }
  std::shared_ptr<tool::Registry> Tools() const override { return nullptr; }
  std::shared_ptr<ToolHooks> Hooks() const override { return nullptr; }
  int64_t ActiveTurnCreatedAt() const override { return activeTurn; }
  void emitEvent(event::Event e) const override { sink->Emit(std::move(e)); }
  evidence::ToolFacts toolFactsFor(std::string_view) const override { return {}; }
  std::optional<std::vector<provider::Message>> annotatedFailureDiagnostics(
      const Context&, std::span<const provider::Message>) override {
    return std::nullopt;
  }
  bool interceptsCompaction() const override { return false; }
  Result<std::pair<std::vector<provider::Message>, std::string>> interceptCompactionPrepare(
      const Context&, std::vector<provider::Message> m, std::string guidance) override {
    return std::pair{std::move(m), std::move(guidance)};
  }
  Result<std::string> interceptCompactionComplete(const Context&, std::string summary) override {
    if (onSummary) onSummary();
    return summary;
  }

  std::shared_ptr<event::RecordingSink> sink = std::make_shared<event::RecordingSink>();
  int64_t activeTurn = 0;
  // Runs between the summariser's answer and the commit.
  std::function<void()> onSummary;

 private:
  SessionPtr session_;
};

inline provider::Message Msg(std::string role, std::string content, int64_t created_at = 0) {
  provider::Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  m.CreatedAt = created_at;
  return m;
}

inline std::vector<event::Kind> KindsOf(const std::vector<event::Event>& events) {
  std::vector<event::Kind> out;
  for (const auto& e : events) out.push_back(e.Kind);
  return out;
}

// A system message and n question-and-answer pairs of about chars characters each;
// the questions carry CreatedAt 1000 + i.
inline SessionPtr Conversation(int n, size_t chars) {
  auto s = std::make_shared<Session>();
  s->Add(Msg("system", "be brief"));
  for (int i = 0; i < n; ++i) {
    s->Add(Msg("user", "question " + std::to_string(i) + " " + std::string(chars, 'q'), 1000 + i));
    s->Add(Msg("assistant", "answer " + std::to_string(i) + " " + std::string(chars, 'r')));
  }
  return s;
}

}  // namespace qm::agent::contexttest
