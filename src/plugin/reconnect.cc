// The wrapper every session talks through: a call that meets a transport
// that had already ended starts a fresh one, repeats the handshake and is
// sent once more there. At most one dial at a time.
#include <condition_variable>
#include <map>
#include <mutex>

#include "plugin/client.h"
#include "text/printf.h"

namespace qm::plugin {

namespace {

// Distinct from errConnectionEnded, the only error that makes call dial again, so a closed wrapper
// does not come back to life.
const Error errConnectionClosed = Error::Sentinel("mcp connection is closed");

// The sink is kept beside the current transport's unregister function, so that it can be
// registered again on a replacement transport.
struct progressRegistration {
  tool::ProgressFunc sink;
  std::function<void()> unregister;
};

class reconnectingTransport final : public Transport, public ProgressTransport, public StartupDiagnosticTransport {
 public:
  reconnectingTransport(dialFunc dial, handshakeFunc handshake, Context life, Duration budget, TransportPtr active)
      : dial_(std::move(dial)),
        handshake_(std::move(handshake)),
        life_(std::move(life)),
        budget_(budget),
        active_(std::move(active)) {}

  ~reconnectingTransport() override { close(); }

  // Only errConnectionEnded leads to a second send. Any other error, such as one the server
  // reports, is returned as it is, so the request is not repeated. The second answer is final even
  // if the fresh transport has ended too.
  Result<std::string> call(const Context& ctx, std::string_view method, const nlohmann::json* params) override {
    QM_ASSIGN_OR_RETURN(TransportPtr t, current());
    auto out = t->call(ctx, method, params);
    if (out || !Is(out.error(), errConnectionEnded)) return out;
    auto fresh = renew(ctx, t);
    if (!fresh) return Fail(text::GoErrorf("%w; reconnect failed: %w", out.error(), fresh.error()));
    return (*fresh)->call(ctx, method, params);
  }

  // Notifications do not trigger a reconnect; on an ended transport the caller just gets its
  // error.
  Error notify(const Context& ctx, std::string_view method, const nlohmann::json* params) override {
    auto t = current();
    if (!t) return t.error();
    return (*t)->notify(ctx, method, params);
  }

  void close() override {
    TransportPtr taken;
    bool dialing;
    {
      // Setting closed_ and taking the transport under one lock means that no later current or
      // renew can hand it out. The transport itself is closed after the lock is released, so a
      // slow close does not block other callers.
      std::lock_guard lock(mu_);
      closed_ = true;
      taken = std::move(active_);
      active_.reset();
      dialing = dialing_;
    }
    if (taken) taken->close();
    if (dialing) {
      std::unique_lock lock(mu_);
      // A dial in progress sees closed_ when it finishes and closes its own transport. The wait
      // for it is limited to five seconds.
      cv_.wait_for(lock, std::chrono::seconds(5), [&] { return !dialing_; });
    }
  }

  std::function<void()> registerProgress(std::string token, tool::ProgressFunc sink) override {
    if (token.empty() || !sink) return [] {};
    {
      std::lock_guard lock(mu_);
      progressRegistration reg{sink, nullptr};
      // A transport without progress support still gets its sink recorded in progress_, because a
      // later replacement may support it.
      if (auto* p = dynamic_cast<ProgressTransport*>(active_.get())) reg.unregister = p->registerProgress(token, sink);
      progress_[token] = std::move(reg);
    }
    return [this, token] {
      std::function<void()> un;
      {
        std::lock_guard lock(mu_);
        auto it = progress_.find(token);
        if (it == progress_.end()) return;
        un = std::move(it->second.unregister);
        progress_.erase(it);
      }
      if (un) un();
    };
  }

  std::string startupStderr() override {
    auto t = current();
    if (!t) return "";
    auto* d = dynamic_cast<StartupDiagnosticTransport*>(t->get());
    return d ? d->startupStderr() : "";
  }

 private:
  Result<TransportPtr> current() {
    std::lock_guard lock(mu_);
    if (closed_ || !active_) return Fail(errConnectionClosed);
    return active_;
  }

  // Returns a transport other than old, dialing one if needed. The loop rechecks the state after
  // each wait, so when another caller's dial fails, a waiter may try a dial of its own.
  Result<TransportPtr> renew(const Context& ctx, const TransportPtr& old) {
    for (;;) {
      std::unique_lock lock(mu_);
      if (closed_) return Fail(errConnectionClosed);
      // Someone else has already replaced the ended transport, so it is shared instead of dialing
      // again.
      if (active_ && active_ != old) return active_;
      if (!dialing_) {
        // dialing_ reserves the dial for this caller while mu_ is released. Holding mu_ through
        // the dial and handshake would block close and all other calls.
        dialing_ = true;
        lock.unlock();
        auto fresh = dialOne();
        lock.lock();
        dialing_ = false;
        // close ran during the dial and could not see this transport, so it has to be closed here
        // or nobody would do it.
        if (fresh && closed_) {
          TransportPtr t = *fresh;
          lock.unlock();
          cv_.notify_all();
          t->close();
          return Fail(errConnectionClosed);
        }
        // active_ still holds the old transport, so the next call meets its ended error and tries
        // to dial again.
        if (!fresh) {
          lock.unlock();
          cv_.notify_all();
          return fresh;
        }
        active_ = *fresh;
        // Sinks are moved over before the lock is released, so a call resent on the new transport
        // finds its progress token already registered.
        rebindProgressLocked(active_);
        lock.unlock();
        cv_.notify_all();
        if (old) old->close();
        return *fresh;
      }
      // Another caller dials; wait for it or for our own end.
      const uint64_t hook = ctx.OnDone([this] {
        // Taking mu_ before notifying keeps the wakeup from falling between a waiter's check of
        // the condition and its sleep.
        std::lock_guard l(mu_);
        cv_.notify_all();
      });
      cv_.wait(lock, [&] { return !dialing_ || closed_ || ctx.Done(); });
      // Released before the hook is removed, because a hook that is already running needs mu_ to
      // finish.
      lock.unlock();
      ctx.RemoveOnDone(hook);
      if (ctx.Done()) return Fail(ctx.Err());
    }
  }

  Result<TransportPtr> dialOne() {
    // The time limit hangs on the wrapper's life, not on the calling context, so one caller giving
    // up does not abort a dial that others wait for. A zero or negative budget means five seconds.
    auto [attempt, cancel] = WithTimeout(life_, budget_ > Duration::zero() ? budget_ : std::chrono::seconds(5));
    auto fresh = dial_(life_, attempt);
    if (!fresh) {
      cancel();
      return fresh;
    }
    if (Error err = handshake_(attempt, *fresh)) {
      (*fresh)->close();
      cancel();
      return Fail(err);
    }
    // The attempt context is cancelled on success too, so the new transport must not depend on it
    // after the handshake.
    cancel();
    return fresh;
  }

  void rebindProgressLocked(const TransportPtr& fresh) {
    auto* p = dynamic_cast<ProgressTransport*>(fresh.get());
    // The earlier unregister functions belong to the replaced transport and are dropped without
    // being called.
    for (auto& [token, reg] : progress_) reg.unregister = p ? p->registerProgress(token, reg.sink) : nullptr;
  }

  dialFunc dial_;
  handshakeFunc handshake_;
  Context life_;
  Duration budget_;
  std::mutex mu_;
  std::condition_variable cv_;
  TransportPtr active_;
  std::map<std::string, progressRegistration> progress_;
  bool dialing_ = false;
  bool closed_ = false;
};

}  // namespace

TransportPtr newReconnectingTransport(dialFunc dial, handshakeFunc handshake, Context life, Duration budget,
                                      TransportPtr active) {
  return std::make_shared<reconnectingTransport>(std::move(dial), std::move(handshake), std::move(life), budget,
                                                 std::move(active));
}

}  // namespace qm::plugin
