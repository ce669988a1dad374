#include "agent/session.h"

#include <mutex>

namespace qm::agent {

void Session::Add(provider::Message message) {
  std::unique_lock lock(mu_);
  messages_.push_back(std::move(message));
  ++version_;
}

void Session::AddDecisionReceipt(const provider::DecisionReceipt& receipt) {
  std::unique_lock lock(mu_);
  for (auto it = messages_.rbegin(); it != messages_.rend(); ++it) {
    if (it->Role == "user" && !it->LocalOnly) break;
    if (it->Role == "assistant" && !it->LocalOnly) {
      it->DecisionReceipts.push_back(receipt);
      ++version_;
      ++rewrite_version_;
      return;
    }
  }
  provider::Message m;
  m.Role = "tool";
  m.ToolCallID = "__quillmot_local_only__";
  m.Name = "__quillmot_local_only__";
  m.LocalOnly = true;
  m.DecisionReceipt = receipt;
  messages_.push_back(std::move(m));
  ++version_;
}

void Session::Replace(std::vector<provider::Message> messages) {
  std::unique_lock lock(mu_);
  messages_ = std::move(messages);
  ++version_;
}

void Session::Rewrite(std::vector<provider::Message> messages, std::string reason) {
  std::unique_lock lock(mu_);
  messages_ = std::move(messages);
  ++version_;
  ++rewrite_version_;
  if (!reason.empty()) rewrite_reasons_.push_back(std::move(reason));
}

namespace {

provider::ToolCall* newestCall(std::vector<provider::Message>& messages, std::string_view id) {
  for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
    if (m->Role != "assistant") continue;
    for (auto& c : m->ToolCalls) {
      if (c.ID == id) return &c;
    }
  }
  return nullptr;
}

}  // namespace

bool Session::UpdateToolCallPreview(const provider::ToolCall& call) {
  if (call.ID.empty()) return false;
  std::unique_lock lock(mu_);
  auto* c = newestCall(messages_, call.ID);
  if (!c) return false;
  c->Diff = call.Diff;
  c->Added = call.Added;
  c->Removed = call.Removed;
  ++version_;
  ++rewrite_version_;
  return true;
}

bool Session::UpdateToolCallResolution(const provider::ToolCall& call) {
  if (call.ID.empty() || !call.ResolvedReadOnly) return false;
  std::unique_lock lock(mu_);
  auto* c = newestCall(messages_, call.ID);
  if (!c) return false;
  c->ResolvedName = call.ResolvedName;
  c->CapabilityID = call.CapabilityID;
  c->ResolvedReadOnly = call.ResolvedReadOnly;
  ++version_;
  ++rewrite_version_;
  return true;
}

std::vector<provider::Message> Session::Snapshot() const {
  std::shared_lock lock(mu_);
  return messages_;
}

size_t Session::Len() const {
  std::shared_lock lock(mu_);
  return messages_.size();
}

int64_t Session::Version() const {
  std::shared_lock lock(mu_);
  return version_;
}

int64_t Session::RewriteVersion() const {
  std::shared_lock lock(mu_);
  return rewrite_version_;
}

std::vector<std::string> Session::DrainContentRewriteReasons() {
  std::unique_lock lock(mu_);
  return std::exchange(rewrite_reasons_, {});
}

Session::Versioned Session::snapshotWithVersion() const {
  std::shared_lock lock(mu_);
  return Versioned{messages_, version_, rewrite_version_};
}

}  // namespace qm::agent
