// What the context components ask of the agent that owns them, and the
// settings they are made with.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ablation/ablation.h"
#include "agent/context/context.h"
#include "agent/context/session.h"
#include "agent/context/tool_hooks.h"
#include "base/context.h"
#include "base/error.h"
#include "event/event.h"
#include "evidence/ledger.h"
#include "provider/provider.h"
#include "tool/registry.h"

namespace qm::agent {

// What the context handling needs of the agent that owns it.
class ContextHost {
 public:
  virtual ~ContextHost() = default;
  virtual SessionPtr Session() const = 0;
  virtual std::shared_ptr<tool::Registry> Tools() const = 0;
  virtual std::shared_ptr<ToolHooks> Hooks() const = 0;
  virtual int64_t ActiveTurnCreatedAt() const = 0;
  virtual void emitEvent(event::Event e) const = 0;
  virtual evidence::ToolFacts toolFactsFor(std::string_view name) const = 0;
  // The messages with the diagnosis of each long failed command picked; none when nothing changed.
  virtual std::optional<std::vector<provider::Message>> annotatedFailureDiagnostics(
      const Context& ctx, std::span<const provider::Message> messages) = 0;
  // Whether interceptCompactionPrepare may change what it is given.
  virtual bool interceptsCompaction() const = 0;
  virtual Result<std::pair<std::vector<provider::Message>, std::string>> interceptCompactionPrepare(
      const Context& ctx, std::vector<provider::Message> messages, std::string guidance) = 0;
  virtual Result<std::string> interceptCompactionComplete(const Context& ctx, std::string summary) = 0;
};

// The settings of context handling, fixed when the agent is made.
struct ContextSettings {
  provider::ProviderPtr Provider{};
  std::shared_ptr<const provider::Pricing> Pricing{};
  std::string ModelRef{};
  std::string WorkspaceID{};
  std::string SessionPath{};
  int64_t ContextWindow = 0;
  double CompactRatio = 0.85;
  int RecentKeep = 2;
  CompactionBudgets Budgets{};
  KeepPolicy Keep = kKeepAll;
  ablation::Set Ablation{};
  bool StrictAlternatingRoles = false;
  int64_t MaxOutputTokens = 0;
  double Temperature = 0;
};

}  // namespace qm::agent
