/*
 * Keeps the gate, the turn's cancel and failure, and the sink of one session behind a single
 * mutex, and runs the session's tasks tied to an owner's lifetime. Outside calls such as
 * cancelling a turn or emitting an event are made after the mutex is released. Tasks hold a weak
 * reference to the owner and lock it just before use, so queued work does not by itself keep a
 * session alive; goHeld is the exception.
 */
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

// Test and set happen under one lock, so two callers cannot both begin. Call endChange only after
// success: after a refusal it would clear the flag of the change that is still under way.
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

// running stays set, since the turn has yet to end. The cancel is handed back for the caller to
// invoke once the lock is released.
std::pair<bool, CancelFunc> SessionCore::closeLocked() {
  const bool running = gate_.running;
  gate_.closed = true;
  gate_.finishing = false;
  if (running) gate_.canceling = true;
  return {running, cancel_};
}

// fn must not call anything here that takes the lock, as the mutex is not recursive.
bool SessionCore::whileTurnRuns(const std::function<bool()>& fn) const {
  std::lock_guard lock(mu_);
  if (gate_.closed || gate_.rotating || !gate_.running) return false;
  return fn();
}

bool SessionCore::failTurn(Error err) {
  CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    if (!gate_.running) return false;
    // The first failure wins; a later one is still reported as taken, but does not cancel again.
    if (failure_) return true;
    failure_ = err;
    cancel = cancel_;
  }
  // Called outside the lock, so whatever the cancel triggers can use the core.
  cancel(std::move(err));
  return true;
}

event::SinkPtr SessionCore::sink() const {
  std::lock_guard lock(mu_);
  return sink_;
}

void SessionCore::setSink(event::SinkPtr sink) {
  std::lock_guard lock(mu_);
  sink_ = sink ? std::move(sink) : event::NopSink();
}

// sink() returns a copy and releases the lock before Emit runs, so a sink may call back into the
// core.
void SessionCore::emit(event::Event e) const { sink()->Emit(std::move(e)); }

void SessionCore::notice(event::Level level, std::string text, std::string code, std::string audience) const {
  event::Event e;
  e.Kind = event::Kind::kNotice;
  e.Level = level;
  e.Text = std::move(text);
  e.Code = std::move(code);
  e.Audience = std::move(audience);
  emit(std::move(e));
}

bool SessionCore::goHeld(std::function<void()> work) {
  return tasks_.Go([hold = keepAlive(), work = std::move(work)](const Context&) { work(); });
}

bool SessionCore::goWhileAlive(const Context& ctx, std::function<void(const Context&)> fn,
                               std::function<void()> after) {
  return tasks_.Go(ctx, [owner = owner_, fn = std::move(fn), after = std::move(after)](const Context& task) {
    // The hold ends with this statement, so after runs without it, and runs even when the owner
    // was already gone.
    if (auto hold = owner.lock()) fn(task);
    after();
  });
}

void SessionCore::goIfAlive(std::function<void(const Context&)> fn) {
  tasks_.Go([owner = owner_, fn = std::move(fn)](const Context& ctx) {
    if (auto hold = owner.lock()) fn(ctx);
  });
}

std::function<void(event::Event)> SessionCore::emitterWhileAlive() const {
  // this is touched only once the owner is locked, which relies on the core living as long as its
  // owner.
  return [owner = owner_, this](event::Event e) {
    if (auto hold = owner.lock()) emit(std::move(e));
  };
}

void SessionCore::later(Duration delay, std::function<void()> fn) {
  tasks_.Go([owner = owner_, delay, fn = std::move(fn)](const Context& ctx) {
    // The wait comes before the owner is locked, so a pending delay does not prolong its life.
    if (delay > Duration::zero() && !Sleep(ctx, delay)) return;  // closing
    // Held while fn runs: fn works on the owner's members.
    auto hold = owner.lock();
    if (!hold) return;
    fn();
  });
}

}  // namespace qm::control
