#include "remote/sshconn.h"

#include <libssh/libssh.h>
#include <libssh/server.h>

#include <algorithm>
#include <vector>

#include "platform/sockets.h"
#include "remote/errors.h"

namespace qm::remote {

namespace {
constexpr size_t kChunk = 64 * 1024;
// What one tunnel holds for a local reader that is not reading: past it the
// channel is not read, its window fills, and only that channel's far end waits.
constexpr size_t kMostPendingToLocal = 256 * 1024;
}  // namespace

struct SSHConn::TunnelState {
  platform::UniqueFd fd;
  ssh_channel ch = nullptr;
  bool localEOF = false;
  bool remoteEOF = false;
  std::string toLocal;  // read from the channel, not yet taken by the local socket
};

namespace {

// Writes what the local socket takes now; false when the socket failed.
bool flushToLocal(int fd, std::string& pending) {
  while (!pending.empty()) {
    auto w = platform::WriteSome(fd, pending);
    if (!w) return false;
    if (*w == 0) break;
    pending.erase(0, *w);
  }
  return true;
}

}  // namespace

struct SSHConn::ExecState {
  ssh_channel ch = nullptr;
  ExecResult res;
  std::function<void(Result<ExecResult>)> done;
};

SSHConn::SSHConn(ssh_session_struct* session) : session_(session) {}

Result<std::shared_ptr<SSHConn>> SSHConn::Start(ssh_session_struct* session) {
  auto wake = platform::NewWakeFd();
  if (!wake) {
    ssh_disconnect(session);
    ssh_free(session);
    return Fail(wake.error());
  }
  std::shared_ptr<SSHConn> c(new SSHConn(session));
  c->wake_ = std::move(*wake);
  ssh_set_blocking(session, 1);
  c->thread_ = std::thread([raw = c.get()] { raw->loop(); });
  return c;
}

SSHConn::~SSHConn() {
  Close();
  if (session_ != nullptr) ssh_free(session_);
}

Result<> SSHConn::Run(std::function<void(ssh_session_struct*)> fn) {
  auto done = std::make_shared<std::promise<bool>>();
  auto fut = done->get_future();
  {
    std::lock_guard lock(mu_);
    if (closed_ || stop_) return Fail(ErrNotConnected);
    tasks_.push_back([this, fn = std::move(fn), done] {
      fn(session_);
      done->set_value(true);
    });
  }
  platform::WakeFd(wake_.Get());
  fut.wait();
  return Ok();
}

void SSHConn::AtClose(std::function<void(ssh_session_struct*)> fn) {
  std::lock_guard lock(mu_);
  atClose_.push_back(std::move(fn));
}

bool SSHConn::Submit(std::function<void(ssh_session_struct*)> fn) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || stop_) return false;
    tasks_.push_back([this, fn = std::move(fn)] { fn(session_); });
  }
  platform::WakeFd(wake_.Get());
  return true;
}

Result<> SSHConn::Tunnel(platform::UniqueFd fd, const std::string& host, int port) {
  std::string err;
  auto state = std::make_shared<platform::UniqueFd>(std::move(fd));
  QM_TRY(Run([&](ssh_session s) {
    ssh_channel ch = ssh_channel_new(s);
    if (ch == nullptr) {
      err = ssh_get_error(s);
      return;
    }
    if (ssh_channel_open_forward(ch, host.c_str(), port, "127.0.0.1", 0) != SSH_OK) {
      err = ssh_get_error(s);
      ssh_channel_free(ch);
      return;
    }
    addTunnel(std::move(*state), ch);
  }));
  if (!err.empty()) return Fail(Errorf("open channel to {}:{}: {}", host, port, err));
  return Ok();
}

void SSHConn::addTunnel(platform::UniqueFd fd, ssh_channel ch) {
  auto t = std::make_unique<TunnelState>();
  t->fd = std::move(fd);
  t->ch = ch;
  tunnels_.push_back(std::move(t));
  ++tunnelCount_;
}

bool SSHConn::ForwardListener::push(ssh_channel_struct* ch) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  pending_.push_back(ch);
  cv_.notify_all();
  return true;
}

void SSHConn::ForwardListener::end() {
  std::lock_guard lock(mu_);
  closed_ = true;
  pending_.clear();  // the channels go with the session
  cv_.notify_all();
}

Result<ssh_channel_struct*> SSHConn::ForwardListener::Accept() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !pending_.empty(); });
  if (closed_) return Fail(Error::New("forward: remote listener closed"));
  ssh_channel_struct* ch = pending_.front();
  pending_.pop_front();
  return ch;
}

void SSHConn::ForwardListener::Close() {
  std::deque<ssh_channel_struct*> waiting;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    waiting.swap(pending_);
    cv_.notify_all();
  }
  auto conn = conn_.lock();
  if (!conn) return;
  // Only the loop thread touches the session and its channels.
  conn->Submit([conn = conn.get(), host = host_, port = port_, waiting](ssh_session s) {
    ssh_channel_cancel_forward(s, host.c_str(), port);
    conn->forwardListeners_.erase(port);
    for (ssh_channel ch : waiting) {
      ssh_channel_close(ch);
      ssh_channel_free(ch);
    }
  });
}

Result<std::shared_ptr<SSHConn::ForwardListener>> SSHConn::ListenForward(const std::string& host, int port) {
  auto l = std::make_shared<ForwardListener>();
  l->conn_ = weak_from_this();
  l->host_ = host;
  std::string err;
  QM_TRY(Run([&](ssh_session s) {
    int bound = 0;
    if (ssh_channel_listen_forward(s, host.c_str(), port, &bound) != SSH_OK) {
      err = ssh_get_error(s);
      return;
    }
    l->port_ = port != 0 ? port : bound;
    forwardListeners_[l->port_] = l;
  }));
  if (!err.empty()) return Fail(Errorf("remote listen tcp {}:{}: {}", host, port, err));
  return l;
}

Result<> SSHConn::Bridge(platform::UniqueFd fd, ssh_channel_struct* ch) {
  auto state = std::make_shared<platform::UniqueFd>(std::move(fd));
  return Run([this, state, ch](ssh_session) { addTunnel(std::move(*state), ch); });
}

void SSHConn::Discard(ssh_channel_struct* ch) {
  Submit([ch](ssh_session) {
    ssh_channel_close(ch);
    ssh_channel_free(ch);
  });
}

void SSHConn::Exec(const std::string& command, std::function<void(Result<ExecResult>)> done) {
  auto shared = std::make_shared<std::function<void(Result<ExecResult>)>>(std::move(done));
  {
    std::lock_guard lock(mu_);
    if (closed_ || stop_) {
      (*shared)(Fail(ErrNotConnected));
      return;
    }
    tasks_.push_back([this, command, shared] {
      ssh_channel ch = ssh_channel_new(session_);
      if (ch == nullptr || ssh_channel_open_session(ch) != SSH_OK ||
          ssh_channel_request_exec(ch, command.c_str()) != SSH_OK) {
        std::string err = ssh_get_error(session_);
        if (ch != nullptr) ssh_channel_free(ch);
        (*shared)(Fail(Errorf("remote: exec: {}", err)));
        return;
      }
      auto e = std::make_unique<ExecState>();
      e->ch = ch;
      e->done = std::move(*shared);
      execs_.push_back(std::move(e));
    });
  }
  platform::WakeFd(wake_.Get());
}

void SSHConn::Keepalive(std::function<void(bool)> done) {
  auto shared = std::make_shared<std::function<void(bool)>>(std::move(done));
  {
    std::lock_guard lock(mu_);
    if (closed_ || stop_) {
      (*shared)(false);
      return;
    }
    tasks_.push_back([this, shared] {
      int rc = ssh_send_keepalive(session_);
      (*shared)(rc == SSH_OK && ssh_is_connected(session_) != 0);
    });
  }
  platform::WakeFd(wake_.Get());
}

void SSHConn::WaitClosed() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_; });
}

bool SSHConn::Closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

int SSHConn::OpenTunnels() { return tunnelCount_.load(); }

void SSHConn::Close() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  if (wake_) platform::WakeFd(wake_.Get());
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void SSHConn::serviceTunnels(const std::vector<int>& readable) {
  std::vector<char> buf(kChunk);
  for (auto it = tunnels_.begin(); it != tunnels_.end();) {
    TunnelState& t = **it;
    // Writes to the local socket never wait: one reader that stops reading
    // must not hold up the connection's other channels, exec and keepalive.
    bool failed = !flushToLocal(t.fd.Get(), t.toLocal);
    while (!failed && t.toLocal.size() < kMostPendingToLocal) {
      const size_t room = std::min(buf.size(), kMostPendingToLocal - t.toLocal.size());
      int n = ssh_channel_read_nonblocking(t.ch, buf.data(), static_cast<uint32_t>(room), 0);
      if (n > 0) {
        t.toLocal.append(buf.data(), static_cast<size_t>(n));
        failed = !flushToLocal(t.fd.Get(), t.toLocal);
        continue;
      }
      if (n == SSH_ERROR) failed = true;
      break;
    }
    const bool drained = t.toLocal.empty();
    if (!failed && drained && !t.remoteEOF && ssh_channel_is_eof(t.ch) != 0) {
      t.remoteEOF = true;
      platform::ShutdownWrite(t.fd.Get());
    }
    if (!failed && !t.localEOF && std::find(readable.begin(), readable.end(), t.fd.Get()) != readable.end()) {
      uint32_t window = ssh_channel_window_size(t.ch);
      if (window > 0) {
        auto r = platform::ReadSome(t.fd.Get(), buf.data(), std::min<size_t>(window, buf.size()));
        if (!r) {
          failed = true;
        } else if (*r == 0) {
          t.localEOF = true;
          ssh_channel_send_eof(t.ch);
        } else if (ssh_channel_write(t.ch, buf.data(), static_cast<uint32_t>(*r)) < 0) {
          failed = true;
        }
      }
    }
    if (failed || (t.localEOF && t.remoteEOF) || (drained && ssh_channel_is_closed(t.ch) != 0)) {
      ssh_channel_close(t.ch);
      ssh_channel_free(t.ch);
      it = tunnels_.erase(it);
      --tunnelCount_;
      continue;
    }
    ++it;
  }
}

void SSHConn::serviceExecs() {
  std::vector<char> buf(kChunk);
  for (auto it = execs_.begin(); it != execs_.end();) {
    ExecState& e = **it;
    bool failed = false;
    for (int stream = 0; stream < 2 && !failed; ++stream) {
      for (;;) {
        int n = ssh_channel_read_nonblocking(e.ch, buf.data(), static_cast<uint32_t>(buf.size()), stream);
        if (n > 0) {
          (stream == 0 ? e.res.Stdout : e.res.Stderr).append(buf.data(), static_cast<size_t>(n));
          continue;
        }
        if (n == SSH_ERROR) failed = true;
        break;
      }
    }
    bool ended = ssh_channel_is_eof(e.ch) != 0 || ssh_channel_is_closed(e.ch) != 0;
    if (!failed && !ended) {
      ++it;
      continue;
    }
    int code = failed ? SSH_ERROR : ssh_channel_get_exit_status(e.ch);
    if (code == SSH_ERROR || code < 0) {
      e.res.ExitCode = 0;
      e.done(Fail(Error::New("remote: command ended without an exit status")));
    } else {
      e.res.ExitCode = code;
      e.done(std::move(e.res));
    }
    ssh_channel_close(e.ch);
    ssh_channel_free(e.ch);
    it = execs_.erase(it);
  }
}

void SSHConn::serviceForwards() {
  if (forwardListeners_.empty()) return;
  for (;;) {
    int port = 0;
    char* originator = nullptr;
    int originatorPort = 0;
    ssh_channel ch = ssh_channel_open_forward_port(session_, 0, &port, &originator, &originatorPort);
    ssh_string_free_char(originator);
    if (ch == nullptr) return;
    auto it = forwardListeners_.find(port);
    if (it == forwardListeners_.end() || !it->second->push(ch)) {
      ssh_channel_close(ch);
      ssh_channel_free(ch);
    }
  }
}

void SSHConn::loop() {
  ssh_event ev = ssh_event_new();
  ssh_event_add_session(ev, session_);
  int sshFd = ssh_get_fd(session_);
  std::vector<platform::PollItem> items;
  std::vector<int> readable;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stop_) break;
    }
    items.clear();
    items.push_back({sshFd, true, false});
    items.push_back({wake_.Get(), true, false});
    for (const auto& t : tunnels_) {
      platform::PollItem item{t->fd.Get(), !t->localEOF && ssh_channel_window_size(t->ch) > 0, false};
      item.write = !t->toLocal.empty();
      items.push_back(item);
    }
    if (!platform::Poll(items, execs_.empty() ? 200 : 20)) break;
    if (items[1].readable) platform::DrainWakeFd(wake_.Get());
    ssh_event_dopoll(ev, 0);
    int status = ssh_get_status(session_);
    if (ssh_is_connected(session_) == 0 || (status & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0) break;
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard lock(mu_);
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t();
    readable.clear();
    for (size_t i = 2; i < items.size(); ++i) {
      if (items[i].readable) readable.push_back(items[i].fd);
    }
    serviceForwards();
    serviceTunnels(readable);
    serviceExecs();
  }
  bool requested;
  {
    std::lock_guard lock(mu_);
    requested = stop_;
    closed_ = true;
  }
  // Work posted before the end still runs (and fails on the closed session).
  std::deque<std::function<void()>> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t();
  std::vector<std::function<void(ssh_session_struct*)>> atClose;
  {
    std::lock_guard lock(mu_);
    atClose.swap(atClose_);
  }
  for (auto& fn : atClose) fn(session_);
  for (auto& [port, l] : forwardListeners_) l->end();
  forwardListeners_.clear();
  for (auto& t : tunnels_) {
    ssh_channel_free(t->ch);
  }
  tunnels_.clear();
  tunnelCount_ = 0;
  for (auto& e : execs_) {
    e->done(Fail(Error::New("remote: connection lost")));
    ssh_channel_free(e->ch);
  }
  execs_.clear();
  ssh_event_remove_session(ev, session_);
  ssh_event_free(ev);
  if (requested) ssh_disconnect(session_);
  cv_.notify_all();
}

}  // namespace qm::remote
