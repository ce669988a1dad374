// The controller's side of the session inbox: the records of a queued
// message, the binding state of the current session's store, and what
// freezing references needs of the reference resolver.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "event/sink.h"
#include "sessioninbox/sessioninbox.h"
#include "skill/skill.h"

namespace qm::control {

struct InboxInvocationRequest {
  std::string Name;
  std::string Kind;
  int64_t Offset = 0;
};

// The text of a turn with skill invocations, and the sub-agent skills that
// run it as their task.
struct preparedInvocationTurn {
  std::string composed;
  std::vector<skill::Skill> subagents;
};

// One message to store in the inbox.
struct InboxRequest {
  std::string Intent;  // exactly "steer", else stored as "followup"
  std::string Display;
  std::string Raw;
  std::string Submit;
  std::string Format;
  std::string Source;
  std::string Idempotency;
  std::vector<InboxInvocationRequest> Invocations;
  std::map<std::string, std::string> Extra;
  std::vector<std::string> FreezeRefs;  // paths attached explicitly
};

// What freezing references calls of the reference resolver; every member may
// be empty (then nothing is detected and nothing is frozen).
struct InboxRefFreezer {
  std::function<bool(std::string_view text)> hasRefs;
  // The reference block and one error text per reference that failed.
  std::function<std::pair<std::string, std::vector<std::string>>(const Context& ctx, std::string_view text)> resolve;
  // The image inputs of the text and one error text per image that failed.
  std::function<std::pair<std::vector<std::string>, std::vector<std::string>>(std::string_view text)> images;
};

struct frozenRefs {
  std::string block;
  std::vector<std::string> images;
  std::vector<std::string> errors;
};

struct appliedRefs {
  std::string text;
  std::vector<std::string> images;
  std::string blockReason;
};

// The frozen parts of a body for the submit text and the explicit references.
frozenRefs freezeInboxReferences(const InboxRefFreezer& freezer, const Context& ctx, std::string_view submit,
                                 const std::vector<std::string>& explicit_refs);
// The text and images a stored body runs with, or the reason it cannot run.
Result<appliedRefs> applyInboxReferences(const sessioninbox::PromptEnvelope& envelope);
// The first value that is not blank, trimmed; "" when all are.
std::string firstNonEmptyStr(std::initializer_list<std::string_view> values);

// A set readable without the inbox's mutex.
class ownershipSet {
 public:
  void add(const std::string& id) {
    std::unique_lock l(mu_);
    ids_.insert(id);
  }
  void remove(const std::string& id) {
    std::unique_lock l(mu_);
    ids_.erase(id);
  }
  bool has(std::string_view id) const {
    std::shared_lock l(mu_);
    return ids_.contains(std::string(id));
  }
  void clear() {
    std::unique_lock l(mu_);
    ids_.clear();
  }

 private:
  mutable std::shared_mutex mu_;
  std::set<std::string> ids_;
};

// The controller's binding to the open inbox of its current session.
struct inboxState {
  std::mutex admissionMu;  // one whole submission or steering attempt
  std::mutex mu;           // the fields below
  sessioninbox::Store store;
  std::set<std::string> activeItemIDs;
  // The session's message count when an item was claimed for a turn: a
  // failed turn that added nothing never delivered the item.
  std::map<std::string, int64_t> claimMessageCounts;
  ownershipSet activeOwnership;
  ownershipSet admittingOwnership;
  bool dispatching = false;
  bool dispatchPending = false;
  int dispatchRetryAttempts = 0;
  bool dispatchRetryScheduled = false;
};

class Controller;
struct turnImages;

// The images of a queued item's turn: its frozen list, sent to the model
// only when the session's model reads images.
turnImages frozenTurnImages(const Controller& c, const std::vector<std::string>& images);

// The outermost sink of a controller: forwards every event, then settles the
// inbox items of the agent's steer and unapplied-steer reports.
class inboxEventSink : public event::Sink, public event::AuditForwarder {
 public:
  inboxEventSink(event::SinkPtr inner, std::weak_ptr<Controller> c)
      : event::AuditForwarder(inner), inner_(std::move(inner)), c_(std::move(c)) {}
  void Emit(event::Event e) override;
  const event::SinkPtr& inner() const { return inner_; }

 private:
  const event::SinkPtr inner_;
  const std::weak_ptr<Controller> c_;
};

}  // namespace qm::control
