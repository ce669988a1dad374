/*
 * Represents errors as trees of nodes that are filled once and then shared as const. Copying an
 * Error shares its node, so the node's address serves as the identity that Is compares, whatever
 * the text says. Is and PayloadOf search a node first and then its causes, depth first. A null
 * node is the empty Error, which the builders keep out of the cause lists.
 */
#include "base/error.h"

#include <atomic>

namespace qm {

struct Error::Node {
  std::string message;
  std::vector<Error> causes;  // one for Wrap, several for Join
  // Made as a shared_ptr<T>, so it still destroys the payload as a T although the type is erased
  // here.
  std::shared_ptr<void> payload;
  std::type_index type = std::type_index(typeid(void));
};

Error Error::New(std::string message) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  return Error(std::move(n));
}

namespace {

// Every sentinel's node, reachable from a global so that the leak checker
// sees it kept, not lost.
struct KeptNode {
  std::shared_ptr<const void> node;
  KeptNode* next;
};
std::atomic<KeptNode*> gKeptSentinels{nullptr};

}  // namespace

Error Error::Sentinel(std::string message) {
  Error e = New(std::move(message));
  // The extra reference in this list is not released, so the node outlives the static Error that
  // names it.
  auto* kept = new KeptNode{e.node_, gKeptSentinels.load(std::memory_order_relaxed)};
  // A failed exchange stores the current head in kept->next, so the empty loop body retries with
  // the right link.
  while (!gKeptSentinels.compare_exchange_weak(kept->next, kept, std::memory_order_release,
                                               std::memory_order_relaxed)) {
  }
  return e;
}

Error Error::WithCause(std::string message, Error cause) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  if (cause) n->causes.push_back(std::move(cause));
  return Error(std::move(n));
}

Error Error::Join(std::vector<Error> errs) {
  std::erase_if(errs, [](const Error& e) { return !e; });
  if (errs.empty()) return Error();
  auto n = std::make_shared<Node>();
  // The text is built before errs is moved into the node.
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i) n->message += '\n';
    n->message += errs[i].Message();
  }
  n->causes = std::move(errs);
  return Error(std::move(n));
}

Error Error::MakeTyped(std::shared_ptr<void> payload, std::type_index type, std::string message, Error cause) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  n->payload = std::move(payload);
  n->type = type;
  if (cause) n->causes.push_back(std::move(cause));
  return Error(std::move(n));
}

const std::string& Error::Message() const {
  static const std::string kNil = "<nil>";
  return node_ ? node_->message : kNil;
}

Error Error::Unwrap() const {
  // A join of two or more has no single inner error, so it unwraps to an empty one; Is and As
  // still look into its parts.
  if (!node_ || node_->causes.size() != 1) return Error();
  return node_->causes.front();
}

const void* Error::PayloadOf(std::type_index type) const {
  if (!node_) return nullptr;
  // The returned pointer lives as long as some Error holds this node.
  if (node_->payload && node_->type == type) return node_->payload.get();
  for (const auto& c : node_->causes) {
    if (const void* p = c.PayloadOf(type)) return p;
  }
  return nullptr;
}

Error WrapMessage(Error cause, std::string prefix) {
  // Wrapping an empty Error still yields an error, with the prefix alone as its message.
  if (!cause) return Error::New(std::move(prefix));
  std::string msg = std::move(prefix);
  msg += ": ";
  msg += cause.Message();
  return Error::WithCause(std::move(msg), std::move(cause));
}

bool Is(const Error& err, const Error& target) {
  // An empty Error matches just another empty one.
  if (!err || !target) return !err && !target;
  if (err.node_ == target.node_) return true;
  for (const auto& c : err.node_->causes) {
    if (Is(c, target)) return true;
  }
  return false;
}

}  // namespace qm
