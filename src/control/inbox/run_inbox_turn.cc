// One queued inbox item run as a turn on the caller's task: the claim is its
// admission, and the turn's end settles the item as a dispatched one does.
#include "control/inbox/inbox_control.h"
#include "text/printf.h"

namespace qm::control {
namespace si = sessioninbox;

Error InboxControl::RunItemTurn(const Context& ctx, std::string_view id_in) {
  std::string id(id_in);
  auto store = ensure();
  if (!store) return store.error();
  auto [meta, body] = store->ReadItem(id);
  if (!body) return body.error();
  if (meta.State != si::StateQueued) return si::ErrInboxItemState;
  auto prepared = prepareRun(*body);
  if (!prepared) return prepared.error();
  if (!prepared->second.empty()) {
    (void)store->SetState(id, si::StateBlocked, prepared->second);
    (void)store->SetPaused(true);
    return text::GoErrorf("%w: %s", si::ErrInboxItemState, prepared->second);
  }
  si::Store bound = *store;
  // The claim is the admission here: a paused inbox refuses it.
  auto claim = [this, bound, id]() mutable -> Error {
    std::lock_guard admission(state_.admissionMu);
    trackAdmission(id);
    const auto claimed_at = static_cast<int64_t>(session_->messageCount());
    auto r = bound.ClaimItem(id);
    if (r) {
      std::lock_guard lock(state_.mu);
      trackActive(id);
      state_.claimMessageCounts[id] = claimed_at;
    }
    untrackAdmission(id);
    return r ? Error() : r.error();
  };
  return turns_->runSynchronous(ctx, std::move(claim), std::move(prepared->first));
}

}  // namespace qm::control
