#include "control/state/session_core.h"

namespace qm::control {

const Error ErrTurnRunning = Error::Sentinel("cannot start a new session while a turn is running");
const Error ErrSessionChangeInProgress =
    Error::Sentinel("cannot start a new session while another session change is in progress");

SessionCore::SessionCore(event::SinkPtr sink) : sink_(sink ? std::move(sink) : event::NopSink()) {}

turnGate SessionCore::gate() const {
  std::lock_guard lock(mu_);
  return gate_;
}

bool SessionCore::closed() const {
  std::lock_guard lock(mu_);
  return gate_.closed;
}

Error SessionCore::beginChange() {
  std::lock_guard lock(mu_);
  if (gate_.running || gate_.finishing) return ErrTurnRunning;
  if (gate_.rotating) return ErrSessionChangeInProgress;
  gate_.rotating = true;
  return Error();
}

void SessionCore::endChange() {
  std::lock_guard lock(mu_);
  gate_.rotating = false;
}

std::pair<bool, CancelFunc> SessionCore::closeLocked() {
  const bool running = gate_.running;
  gate_.closed = true;
  gate_.finishing = false;
  if (running) gate_.canceling = true;
  return {running, cancel_};
}

bool SessionCore::whileTurnRuns(const std::function<bool()>& fn) const {
  std::lock_guard lock(mu_);
  if (gate_.closed || gate_.rotating || !gate_.running) return false;
  return fn();
}

event::SinkPtr SessionCore::sink() const {
  std::lock_guard lock(mu_);
  return sink_;
}

void SessionCore::setSink(event::SinkPtr sink) {
  std::lock_guard lock(mu_);
  sink_ = sink ? std::move(sink) : event::NopSink();
}

void SessionCore::emit(event::Event e) const { sink()->Emit(std::move(e)); }

}  // namespace qm::control
