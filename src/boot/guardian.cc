/*
 * Builds the optional guardian, a separate model session that gives verdicts on tool calls, and
 * adapts it to the controller's interfaces. newRuntimeGuardian looks up the configured model,
 * builds its provider and opens the session with the tools guardianTools lets through. The session
 * is wrapped in guardianReviewer, through which the controller asks for reviews and resets, loads
 * or saves the session. A failed model lookup or provider construction yields null and a notice,
 * so the runtime is built without a guardian.
 */
#include "boot/guardian.h"

#include "agent/planner.h"
#include "agent/readonly.h"
#include "boot/providers.h"
#include "control/session/guardian_memory.h"
#include "event/notice.h"
#include "guardian/guardian.h"
#include "log/log.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::boot {

namespace {

event::Event guardianNotice(event::Level level, std::string text, std::string detail = "") {
  return event::OperatorNotice(level, std::move(text), std::move(detail));
}

// The controller's view of the guardian session.
class guardianReviewer : public control::GuardianReviewer, public control::GuardianMemory {
 public:
  explicit guardianReviewer(guardian::SessionPtr session) : session_(std::move(session)) {}
  Review review(const Context& ctx, std::string_view tool, std::string_view arguments_json,
                const agent::SessionPtr& session) override {
    // ReviewVerdict reports its failure inside the verdict, so Err is handed on next to Allowed
    // and Reason, and the caller has to look at it too.
    auto v = session_->ReviewVerdict(ctx, tool, arguments_json, session);
    return {v.Allowed, std::move(v.Reason), std::move(v.Err)};
  }
  void reset() override { session_->Reset(); }
  // The interface wants a plain Error, so the session's Result is cut down to one: an empty Error
  // is success. save does the same.
  Error load(std::string_view guardian_path) override {
    auto r = session_->Load(guardian_path);
    return r ? Error() : r.error();
  }
  Error save(std::string_view guardian_path) override {
    auto r = session_->Save(guardian_path);
    return r ? Error() : r.error();
  }

 private:
  guardian::SessionPtr session_;
};

}  // namespace

const std::vector<std::string>& guardianExcludedTools() {
  // Built once, on the first call, and shared afterwards, so the returned reference stays valid.
  static const std::vector<std::string> names = {
      "task",           "read_only_task",  "run_skill",      "read_only_skill", "explore", "research",
      "review",         "security_review", "read_skill",     "parallel_tasks",  "fleet",   "read_subagent_result",
      "list_subagents", "install_skill",   "install_source", "web_fetch",       "use_capability",
  };
  return names;
}

std::shared_ptr<tool::Registry> guardianTools(const tool::Registry* registry) {
  // The guardian's calls never reach the event stream, so nothing it does
  // may leave the machine: no web fetches and no MCP tools.
  auto filtered = agent::FilterReadOnlyRegistry(registry, guardianExcludedTools());
  auto out = std::make_shared<tool::Registry>();
  for (const auto& name : filtered->Names()) {
    auto t = filtered->Get(name);
    // Two tests for MCP tools: a name such as "mcp__docs__search" falls to the prefix, and
    // isInstalledMCPTool looks at the tool itself, whatever it is called.
    if (!t || name.starts_with("mcp__") || agent::isInstalledMCPTool(t)) continue;
    out->Add(t);
  }
  return out;
}

// cfg must not be null, nor tee once a model is set, as both are used without a test. Null is the
// only sign of "no guardian"; the reason goes to the log and to tee.
std::shared_ptr<control::GuardianReviewer> newRuntimeGuardian(const provider::Resolver* resolver,
                                                              const std::shared_ptr<const config::Config>& cfg,
                                                              const netclient::ProxySpec& proxy,
                                                              const tool::Registry* registry,
                                                              const event::SinkPtr& tee) {
  const std::string model = cfg->Agent.GuardianModel;
  // No model set is the ordinary off state, so it passes without a notice.
  if (model.empty()) return nullptr;
  auto found = resolveOptionalEntry(resolver, *cfg, model);
  if (!found) {
    log::Warn("guardian model is not a configured provider — guardian disabled", {{"model", model}});
    tee->Emit(guardianNotice(event::Level::kWarn, "Guardian was disabled because its model was not found.",
                             text::Sprintf("guardian_model %q not found — guardian disabled", model)));
    return nullptr;
  }
  auto prov = resolveProvider(resolver, cfg, found->label, std::nullopt, proxy);
  if (!prov) {
    log::Warn("guardian provider construction failed — guardian disabled", {{"model", model}, {"err", prov.error()}});
    tee->Emit(guardianNotice(event::Level::kWarn, "Guardian was disabled because it could not start.",
                             text::Sprintf("guardian construction failed: %v — guardian disabled", prov.error())));
    return nullptr;
  }
  // The price is optional: without one the session gets null. With one it gets a copy of its own,
  // as found ends with this function.
  auto price = found->entry.Price ? std::make_shared<const provider::Pricing>(*found->entry.Price) : nullptr;
  auto session = guardian::NewSession(std::move(*prov), guardianTools(registry), guardian::Policy(), found->label,
                                      std::move(price), cfg->Agent.GuardianTemperature, tee);
  // Sent only after the session exists. It shows the entry's model name, while the session was
  // opened under the label.
  tee->Emit(guardianNotice(event::Level::kInfo, text::Sprintf("guardian enabled · model=%s", found->entry.Model)));
  return std::make_shared<guardianReviewer>(std::move(session));
}

}  // namespace qm::boot
