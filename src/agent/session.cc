/*
 * Guards one message list and its counters with a shared mutex: readers share it, changes hold it
 * alone. Each change raises the version under the same lock, so a reader that takes messages and
 * versions together sees a matching set. Readers get copies, which later changes do not touch.
 */
#include "agent/session.h"

#include <mutex>

namespace qm::agent {

void Session::Add(provider::Message message) {
  std::unique_lock lock(mu_);
  messages_.push_back(std::move(message));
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
  // An empty reason is not queued, yet the rewrite version has still risen.
  if (!reason.empty()) rewrite_reasons_.push_back(std::move(reason));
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
  // Taking and clearing under one exclusive lock hands each reason to exactly one caller.
  return std::exchange(rewrite_reasons_, {});
}

// Calling Snapshot and Version separately could let a change fall between them.
Session::Versioned Session::snapshotWithVersion() const {
  std::shared_lock lock(mu_);
  return Versioned{messages_, version_, rewrite_version_};
}

Session::Tail Session::snapshotTail(int64_t index) const {
  std::shared_lock lock(mu_);
  Tail t;
  t.total = static_cast<int64_t>(messages_.size());
  t.version = version_;
  t.rewrite_version = rewrite_version_;
  // With 5 messages, index 3 gives the last two and index 5 gives none; the count and versions are
  // filled in either way.
  if (index >= 0 && index < t.total) t.messages.assign(messages_.begin() + index, messages_.end());
  return t;
}

}  // namespace qm::agent
