// The hook runner: the one object through which the system fires user hooks.
// Each event method builds the payload, runs the event's hooks and turns the
// outcomes into one answer and notices for the user. An absent runner (a null
// pointer through the free functions' callers) answers neutrally.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "hook/hook.h"
#include "hook/protocol.h"

namespace qm::hook {

struct Notice {
  std::string Decision;  // "block", "warn" or "error"
  std::string Text;
  std::string Detail;
};

using NoticeFunc = std::function<void(const Notice&)>;

enum class PermissionAnswer { None, Allow, Deny };

Notice DescribeOutcome(const Outcome& o);
std::string FormatOutcome(const Outcome& o);

class Runner {
 public:
  Runner(std::vector<ResolvedHook> hooks, std::string cwd, Spawner spawner, NoticeFunc notify);

  void SetSessionID(std::string id);
  // Swaps the hook list and forgets the remembered outcome texts.
  void Replace(std::vector<ResolvedHook> hooks);
  // Also takes the project hooks that did not run for want of trust; they are
  // reported once, on the next event.
  void Replace(LoadResult loaded);
  void SetUntrusted(std::vector<ResolvedHook> untrusted, std::string source);
  // The user allowed the untrusted project hooks once: they run for the life
  // of this runner, reloads included, and nothing is stored.
  void TrustForThisSession();

  std::vector<ResolvedHook> Hooks() const;
  // The project hooks that do not run for want of trust.
  std::vector<ResolvedHook> Untrusted() const;
  bool Enabled() const;
  bool Has(std::string_view event) const;
  bool HasPostLLMCall() const { return Has(kPostLLMCall); }
  bool ToolMutationHooksEnabled() const;
  const Spawner& GetSpawner() const { return spawner_; }

  std::pair<bool, std::string> PreToolUse(const Context& ctx, std::string_view tool, std::string_view args);
  void PostToolUse(const Context& ctx, std::string_view tool, std::string_view args, std::string_view result);
  void PostToolUseFailure(const Context& ctx, std::string_view tool, std::string_view args, std::string_view result,
                          const Error& err);
  std::pair<PermissionAnswer, std::string> PermissionRequest(const Context& ctx, std::string_view tool,
                                                             std::string_view subject, std::string_view args);
  std::pair<bool, std::string> PromptSubmit(const Context& ctx, std::string_view prompt, int64_t turn);
  void Stop(const Context& ctx, std::string_view lastAssistant, int64_t turn);
  void StopResult(const Context& ctx, std::string_view lastAssistant, int64_t turn, const Error& err);
  std::vector<std::string> SessionStart(const Context& ctx, std::string_view source = {});
  void SessionEnd(const Context& ctx, std::string_view reason = {});
  void SubagentStop(const Context& ctx, std::string_view lastAssistant);
  void Notification(const Context& ctx, std::string_view message,
                    std::optional<std::string_view> notificationType = std::nullopt);
  std::string PostLLMCall(const Context& ctx, std::string_view reasoning, int64_t turn);
  std::string PreCompact(const Context& ctx, std::string_view trigger);

 private:
  using HookList = std::shared_ptr<const std::vector<ResolvedHook>>;
  HookList snapshot() const;
  Payload payload(std::string_view event) const;
  std::pair<bool, std::string> handle(const RunReport& report);
  void notifyOnce(const Notice& n, const ResolvedHook& h, const std::string& text);
  void reportUntrusted();
  // Runs the failure event, then the native hooks of the plain event over the same payload.
  void fireFailure(const Context& ctx, const HookList& hooks, Payload p, std::string_view plain);

  std::string cwd_;
  Spawner spawner_;
  NoticeFunc notify_;
  mutable std::shared_mutex mu_;
  HookList hooks_;
  std::string sessionID_;
  std::unique_ptr<std::map<std::string, std::string>> lastOutcome_;
  std::vector<ResolvedHook> untrusted_;
  std::string untrustedSource_;
  std::atomic<bool> untrustedPending_{false};
  bool trustedForSession_ = false;
};

// The agent's tool-hook interface over a runner, for any interface with the
// agent's seven operations; the runner's package does not depend on the agent.
template <class ToolHooksInterface>
class ToolHooksFor : public ToolHooksInterface {
 public:
  explicit ToolHooksFor(std::shared_ptr<Runner> r) : r_(std::move(r)) {}
  bool HasPostLLMCall() override { return r_ && r_->HasPostLLMCall(); }
  std::string PostLLMCall(const Context& ctx, std::string_view text, int step) override {
    return r_ ? r_->PostLLMCall(ctx, text, step) : std::string(text);
  }
  void PostToolUse(const Context& ctx, std::string_view tool, std::string_view args, std::string_view out) override {
    if (r_) r_->PostToolUse(ctx, tool, args, out);
  }
  void PostToolUseFailure(const Context& ctx, std::string_view tool, std::string_view args, std::string_view out,
                          const Error& err) override {
    if (r_) r_->PostToolUseFailure(ctx, tool, args, out, err);
  }
  std::string PreCompact(const Context& ctx, std::string_view trigger) override {
    return r_ ? r_->PreCompact(ctx, trigger) : std::string();
  }
  std::pair<bool, std::string> PreToolUse(const Context& ctx, std::string_view tool, std::string_view args) override {
    return r_ ? r_->PreToolUse(ctx, tool, args) : std::pair<bool, std::string>{false, ""};
  }
  void SubagentStop(const Context& ctx, std::string_view text) override {
    if (r_) r_->SubagentStop(ctx, text);
  }
  bool ToolMutationHooksEnabled() { return r_ && r_->ToolMutationHooksEnabled(); }
  const std::shared_ptr<Runner>& runner() const { return r_; }

 private:
  std::shared_ptr<Runner> r_;
};

}  // namespace qm::hook
