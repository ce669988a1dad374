// One conversation in memory: its messages in order, a version raised by
// every change and a rewrite version raised by every change that is not an
// append. The agent appends and never saves; its host saves.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "provider/message.h"

namespace qm::agent {

class Session {
 public:
  Session() = default;
  explicit Session(std::vector<provider::Message> messages) : messages_(std::move(messages)) {}

  void Add(provider::Message message);
  // Attaches the receipt to the newest assistant message of the current user
  // turn, else appends a local-only tool message carrying only the receipt.
  void AddDecisionReceipt(const provider::DecisionReceipt& receipt);
  // Replaces every message; raises the version, not the rewrite version.
  void Replace(std::vector<provider::Message> messages);
  // A rewrite of the stored transcript, with its reason.
  void Rewrite(std::vector<provider::Message> messages, std::string reason);
  std::vector<provider::Message> Snapshot() const;
  size_t Len() const;
  int64_t Version() const;
  int64_t RewriteVersion() const;
  // Store a tool call's preview (Diff, Added, Removed), or its resolution
  // (ResolvedName, CapabilityID, ResolvedReadOnly), on the newest assistant
  // message that holds the call's id; false when none does (or, for the
  // resolution, when ResolvedReadOnly is absent).
  bool UpdateToolCallPreview(const provider::ToolCall& call);
  bool UpdateToolCallResolution(const provider::ToolCall& call);
  // The reasons given by rewrites since the last drain, in order.
  std::vector<std::string> DrainContentRewriteReasons();

  struct Versioned {
    std::vector<provider::Message> messages;
    int64_t version = 0;
    int64_t rewrite_version = 0;
  };
  Versioned snapshotWithVersion() const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<provider::Message> messages_;
  int64_t version_ = 0;
  int64_t rewrite_version_ = 0;
  std::vector<std::string> rewrite_reasons_;
};

using SessionPtr = std::shared_ptr<Session>;

}  // namespace qm::agent
