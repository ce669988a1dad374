// The guardian: an optional second model that judges a tool action the
// permission layer would otherwise put to the user. It keeps a transcript of
// its own, is shown what the main conversation added since its last review,
// answers with a JSON verdict, and fixed rules that no answer can override
// turn the verdict into allow or deny. Every review emits one
// guardian_assessment event.
//
//   auto g = guardian::NewSession(provider, readOnlyTools, guardian::Policy(), ref, price, 0, sink);
//   auto v = g->ReviewVerdict(ctx, "bash", args, mainSession);
//   if (v.Allowed) ... else ask the user, showing v.Reason
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/agent.h"
#include "base/context.h"
#include "base/error.h"
#include "event/sink.h"
#include "guardian/transcript.h"
#include "provider/provider.h"
#include "tool/registry.h"

namespace qm::guardian {

// The model's verdict after normalisation.
struct Assessment {
  std::string RiskLevel;          // low, medium, high, critical
  std::string UserAuthorization;  // unknown, low, medium, high
  std::string Outcome;            // allow, deny
  std::string Rationale;

  bool operator==(const Assessment&) const = default;
};

// "allow" for allow in any case and surrounding blanks; everything else "deny".
std::string ParseOutcome(std::string_view text);

// The verdict in text (the whole text as JSON, else the part from the first
// "{" to the last "}"), normalised: a critical action is never allowed, a
// high-risk one only with at least medium authorisation.
Result<Assessment> ParseAssessment(std::string_view text);

// The built-in policy the runtime gives the guardian as its system prompt.
std::string_view Policy();

class Session {
 public:
  struct Verdict {
    bool Allowed = false;
    std::string Reason;  // "guardian denied: risk=..., authorization=.... <rationale>"
    Error Err;           // the review itself failed
  };

  Session(provider::ProviderPtr provider, std::shared_ptr<tool::Registry> registry, std::string policy,
          std::string model_ref, std::shared_ptr<const provider::Pricing> pricing, double temperature,
          event::SinkPtr sink);

  // Reviews run one at a time within 30 seconds, waiting included.
  Verdict ReviewVerdict(const Context& ctx, std::string_view tool, std::string_view arguments_json,
                        const agent::SessionPtr& main);
  // A new session of the main conversation: an empty guardian transcript.
  void Reset();
  // The guardian transcript at path (session format) and its cursor beside
  // it ("<base>.guardian.cursor.json", mode 0644).
  Result<> Save(std::string_view path);
  // A transcript of another policy is reset with "guardian session policy
  // prompt changed"; a missing file fails with the store's error and keeps
  // the current transcript; a damaged cursor reads as (0, 0).
  Result<> Load(std::string_view path);
  void Close() {}

  const std::string& ModelRef() const { return modelRef_; }
  // The guardian's own transcript (tests, persistence).
  agent::SessionPtr Transcript() const;
  TranscriptCursor Cursor() const;

 private:
  class usageSink;

  agent::AgentPtr newAgent(const agent::SessionPtr& sess);
  void rollback(const std::vector<provider::Message>& before, int64_t rewrite_before);
  void resetLocked();
  void normalizeAlternation();

  const provider::ProviderPtr prov_;
  const std::shared_ptr<tool::Registry> registry_;
  const std::string policy_;
  const std::string modelRef_;
  const std::shared_ptr<const provider::Pricing> pricing_;
  const double temperature_;
  const event::SinkPtr sink_;
  const std::shared_ptr<usageSink> usage_;

  mutable std::mutex mu_;
  agent::SessionPtr sess_;
  agent::AgentPtr agent_;
  TranscriptCursor cursor_;
  int64_t reviewCount_ = 0;
};

using SessionPtr = std::shared_ptr<Session>;

// Never fails; an absent sink drops the events.
SessionPtr NewSession(provider::ProviderPtr provider, std::shared_ptr<tool::Registry> registry, std::string_view policy,
                      std::string_view model_ref, std::shared_ptr<const provider::Pricing> pricing, double temperature,
                      event::SinkPtr sink);

}  // namespace qm::guardian
