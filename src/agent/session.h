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
  // Replaces every message; raises the version, not the rewrite version.
  void Replace(std::vector<provider::Message> messages);
  // A rewrite of the stored transcript, with its reason.
  void Rewrite(std::vector<provider::Message> messages, std::string reason);
  std::vector<provider::Message> Snapshot() const;
  size_t Len() const;
  int64_t Version() const;
  int64_t RewriteVersion() const;
  // The reasons given by rewrites since the last drain, in order.
  std::vector<std::string> DrainContentRewriteReasons();

  struct Versioned {
    std::vector<provider::Message> messages;
    int64_t version = 0;
    int64_t rewrite_version = 0;
  };
  Versioned snapshotWithVersion() const;

  // The messages from index on (none when index is negative or not below the
  // count), with the whole count and both versions, under one read lock.
  struct Tail {
    std::vector<provider::Message> messages;
    int64_t total = 0;
    int64_t version = 0;
    int64_t rewrite_version = 0;
  };
  Tail snapshotTail(int64_t index) const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<provider::Message> messages_;
  int64_t version_ = 0;
  int64_t rewrite_version_ = 0;
  std::vector<std::string> rewrite_reasons_;
};

using SessionPtr = std::shared_ptr<Session>;

}  // namespace qm::agent
