/*
 * Turns a blocking question from the SSH client into a window event and a wait for its answer. The
 * prompt objects forward to the broker, which files a numbered slot, emits the question and blocks
 * the calling thread; answer() finds the slot by its id and wakes that thread. mu_ guards the
 * table and the counter, each slot's own mutex guards its result, and the two are never held
 * together.
 */
#include "desktop/remote_ask.h"

#include <nlohmann/json.hpp>

namespace qm::desktop {

namespace {

// The weak pointer keeps a prompt from extending the broker's life; once the broker is gone, Ask
// fails instead.
class secretAsker final : public remote::SecretPrompt {
 public:
  explicit secretAsker(std::weak_ptr<askBroker> b) : b_(std::move(b)) {}
  Result<std::string> Ask(const Context& ctx, remote::SecretKind kind, const std::string& hostLabel,
                          const std::string& file) override {
    auto b = b_.lock();
    if (!b) return Failf("remote: no window to ask");
    return b->askSecret(ctx, kind, hostLabel, file);
  }

 private:
  std::weak_ptr<askBroker> b_;
};

class hostKeyAsker final : public remote::HostKeyPrompt {
 public:
  explicit hostKeyAsker(std::weak_ptr<askBroker> b) : b_(std::move(b)) {}
  Result<bool> Ask(const Context& ctx, const remote::HostKeyQuestion& q) override {
    auto b = b_.lock();
    if (!b) return Failf("remote: no window to ask");
    return b->askHostKey(ctx, q);
  }

 private:
  std::weak_ptr<askBroker> b_;
};

}  // namespace

std::string RemoteAsk::JSON() const {
  nlohmann::ordered_json j = {{"id", ID}, {"kind", Kind}, {"host", Host}};
  auto opt = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  opt("address", Address);
  opt("keyType", KeyType);
  opt("fingerprint", Fingerprint);
  opt("identityFile", IdentityFile);
  return j.dump();
}

askBroker::askBroker(std::function<platform::Window*()> window, Clock* clock)
    : window_(std::move(window)), clock_(clock ? clock : &DefaultClock()) {}

Result<remoteAnswer> askBroker::ask(const Context& ctx, RemoteAsk q) {
  platform::Window* w = window_ ? window_() : nullptr;
  if (!w) return Failf("remote: no window to ask");
  auto s = std::make_shared<slot>();
  {
    std::lock_guard lock(mu_);
    q.ID = "ask" + std::to_string(++seq_);
    waiting_[q.ID] = s;
  }
  // Removes the entry on every way out; erasing an id that answer() already took does nothing.
  // Declared before the lock on s->m, it runs after that lock is released.
  struct forget {
    askBroker& b;
    std::string id;
    ~forget() {
      std::lock_guard lock(b.mu_);
      b.waiting_.erase(id);
    }
  } drop{*this, q.ID};
  std::weak_ptr<slot> weak = s;
  auto timer = clock_->AfterFunc(kRemoteAskTimeout, [weak] {
    if (auto sl = weak.lock()) {
      std::lock_guard lock(sl->m);
      sl->timedOut = true;
      sl->cv.notify_all();
    }
  });
  // Emitted only after the slot is filed, so even an immediate answer finds it.
  w->Emit("quillmot:remote-ask", q.JSON());
  std::unique_lock lock(s->m);
  while (true) {
    // The answer is looked at before the timeout, so one that has arrived wins over a timer firing
    // at the same moment.
    if (s->got) {
      if (timer) timer->Stop();
      return *s->got;
    }
    if (s->timedOut) return Failf("remote: nobody answered");
    if (ctx.Done()) {
      if (timer) timer->Stop();
      return Fail(ctx.Err());
    }
    // Nothing signals cv when ctx ends, so the wait wakes every 25 ms to look at it.
    s->cv.wait_for(lock, std::chrono::milliseconds(25));
  }
}

void askBroker::answer(const std::string& id, bool ok, const std::string& text) {
  std::shared_ptr<slot> s;
  {
    std::lock_guard lock(mu_);
    auto it = waiting_.find(id);
    if (it == waiting_.end()) return;
    s = it->second;
    waiting_.erase(it);
  }
  std::lock_guard lock(s->m);
  s->got = remoteAnswer{ok, text};
  s->cv.notify_all();
}

Result<std::string> askBroker::askSecret(const Context& ctx, remote::SecretKind kind, const std::string& hostLabel,
                                         const std::string& identityFile) {
  RemoteAsk q;
  q.Kind = kind == remote::SecretKind::Password ? "password" : "passphrase";
  q.Host = hostLabel;
  q.IdentityFile = identityFile;
  QM_ASSIGN_OR_RETURN(remoteAnswer a, ask(ctx, std::move(q)));
  // An accepted empty text is a valid secret; only ok == false counts as cancelled.
  if (!a.ok) return Failf("remote: cancelled");
  return a.text;
}

Result<bool> askBroker::askHostKey(const Context& ctx, const remote::HostKeyQuestion& hq) {
  RemoteAsk q;
  q.Kind = "hostkey";
  q.Host = hq.Host;
  q.Address = hq.Address;
  q.KeyType = hq.KeyType;
  q.Fingerprint = hq.Fingerprint;
  QM_ASSIGN_OR_RETURN(remoteAnswer a, ask(ctx, std::move(q)));
  // Declining is the value false; an error means that no answer came at all.
  return a.ok;
}

std::shared_ptr<remote::SecretPrompt> askBroker::secretPrompt() {
  return std::make_shared<secretAsker>(weak_from_this());
}
std::shared_ptr<remote::HostKeyPrompt> askBroker::hostKeyPrompt() {
  return std::make_shared<hostKeyAsker>(weak_from_this());
}

size_t askBroker::waiting() {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

}  // namespace qm::desktop
