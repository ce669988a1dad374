/*
 * Lets one instance per id run for a user and passes the folder and arguments of later launches to
 * it. A claim first tries a lock file: the winner replaces the socket beside it and serves it on a
 * thread of its own, while a loser connects to that socket, sends its data and gets a null
 * instance back. The lock decides who owns the socket path, so it has to be held before the path
 * is unlinked or bound and for as long as the socket is served.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/env.h"
#include "platform/filelock.h"
#include "platform/privatedir.h"
#include "platform/unique_fd.h"

namespace qm::platform {

namespace {

// Compared after each append, so the data kept may pass this by up to one 4096-byte read.
constexpr size_t kMaxHandOver = 1 << 20;

// The address of a socket named name in the folder dir. sun_path holds 108
// bytes, fewer than a runtime folder may take: a longer path is reached
// through a descriptor of the folder, whose /proc/self/fd name is short.
// The descriptor must stay open while the address is used.
struct socketAddress {
  sockaddr_un addr{};
  UniqueFd dir;
};

// A path of up to 107 characters is used as it is, which leaves room for the NUL. A longer one
// becomes, with descriptor 7 and the name app.sock, /proc/self/fd/7/app.sock: 24 characters,
// however long the folder's own path is.
Result<socketAddress> unixAddress(const std::string& dir, const std::string& name) {
  socketAddress out;
  out.addr.sun_family = AF_UNIX;
  std::string path = (std::filesystem::path(dir) / name).string();
  if (path.size() >= sizeof out.addr.sun_path) {
    out.dir = UniqueFd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!out.dir) return Fail(Errorf("single instance: open {}: {}", dir, std::strerror(errno)));
    path = "/proc/self/fd/" + std::to_string(out.dir.Get()) + "/" + name;
    if (path.size() >= sizeof out.addr.sun_path) return Fail(Errorf("single instance: socket name too long: {}", name));
  }
  std::memcpy(out.addr.sun_path, path.c_str(), path.size() + 1);
  return out;
}

class heldInstance final : public SingleInstance {
 public:
  // The thread uses this object, so it starts last, once the listener and the stop pipe are in
  // place.
  heldInstance(LockFile lock, UniqueFd listener, std::string socket_path, SecondLaunchFunc on_second)
      : lock_(std::move(lock)), listener_(std::move(listener)), path_(std::move(socket_path)) {
    if (::pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
    thread_ = std::jthread([this, on_second = std::move(on_second)] { serve(on_second); });
  }
  // The byte in the pipe wakes serve from its poll. The join then waits for a callback still
  // running, so the instance must not be destroyed from inside on_second. The path is unlinked
  // while lock_ is still held, so it cannot be the socket of a next instance.
  ~heldInstance() override {
    if (stop_[1] >= 0 && ::write(stop_[1], "x", 1) < 0) {
      // the thread ends at the close below all the same
    }
    if (thread_.joinable()) thread_.join();
    ::unlink(path_.c_str());
    for (int fd : stop_) {
      if (fd >= 0) ::close(fd);
    }
  }

 private:
  void serve(const SecondLaunchFunc& on_second) {
    for (;;) {
      pollfd fds[2] = {{listener_.Get(), POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Looked at before the listener: a launch that arrives together with the stop is not served.
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      UniqueFd conn(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) continue;
      // A second launch writes its folder and arguments, NUL-separated, then closes.
      timeval tv{5, 0};
      ::setsockopt(conn.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string data;
      char buf[4096];
      for (ssize_t n; (n = ::read(conn.Get(), buf, sizeof buf)) > 0;) {
        data.append(buf, static_cast<size_t>(n));
        if (data.size() > kMaxHandOver) break;
      }
      // The six bytes /w NUL a NUL b split at offsets 2 and 4 into /w, a and b; the end of the
      // data closes the last part.
      std::vector<std::string> parts;
      size_t at = 0;
      while (at < data.size()) {
        size_t end = data.find('\0', at);
        if (end == std::string::npos) end = data.size();
        parts.push_back(data.substr(at, end - at));
        at = end + 1;
      }
      std::string cwd = parts.empty() ? std::string() : parts.front();
      if (!parts.empty()) parts.erase(parts.begin());
      // Runs on this thread, so the next launch waits in the listen backlog until it returns. A
      // connection that sent nothing gets here too, with an empty folder and no arguments.
      if (on_second) on_second(std::move(parts), std::move(cwd));
    }
  }

  // Members are destroyed in reverse order, so the lock goes last, after the listener.
  LockFile lock_;
  UniqueFd listener_;
  std::string path_;
  int stop_[2] = {-1, -1};
  std::jthread thread_;
};

// Returns an empty Error once everything is sent. addr has to live through the whole loop, as it
// may hold the folder descriptor its path goes through.
Error handOver(const std::string& dir, const std::string& name, const std::vector<std::string>& args,
               std::string_view cwd) {
  auto addr = unixAddress(dir, name);
  if (!addr) return addr.error();
  const std::string path = (std::filesystem::path(dir) / name).string();
  std::string msg(cwd);
  for (const auto& a : args) {
    msg += '\0';
    msg += a;
  }
  // The running instance may have taken the lock a moment ago and not listen yet.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    // A new socket for each attempt, since one whose connect failed is not portably usable again.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return Errorf("single instance: socket: {}", std::strerror(errno));
    if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr->addr), sizeof addr->addr) == 0) {
      std::string_view rest = msg;
      while (!rest.empty()) {
        // send may take only a part, so rest shrinks until nothing is left. MSG_NOSIGNAL turns a
        // vanished reader into an error instead of a SIGPIPE.
        ssize_t n = ::send(fd.Get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) return Errorf("single instance: hand over: {}", std::strerror(errno));
        rest.remove_prefix(static_cast<size_t>(n));
      }
      return Error();
    }
    if (std::chrono::steady_clock::now() > until) {
      return Errorf("single instance: the running instance does not answer on {}", path);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

std::string InstanceRuntimeDir() {
  std::string base = Getenv("XDG_RUNTIME_DIR");
  if (!base.empty()) return (std::filesystem::path(base) / "quillmot").string();
  return "/tmp/quillmot-" + std::to_string(::getuid());
}

// Gives the held instance, or a null pointer when the running one took the arguments and the
// caller has nothing left to serve.
Result<std::unique_ptr<SingleInstance>> ClaimSingleInstance(std::string_view id, const std::vector<std::string>& args,
                                                            std::string_view cwd, SecondLaunchFunc on_second) {
  const std::string dir = InstanceRuntimeDir();
  if (auto r = EnsurePrivateDir(dir); !r) return Fail(Wrap(r.error(), "single instance"));
  const std::string base = (std::filesystem::path(dir) / std::string(id)).string();
  const std::string sockName = std::string(id) + ".sock";
  const std::string sock = base + ".sock";
  for (int attempt = 0;; ++attempt) {
    auto lock = LockFile::Open(base + ".lock");
    if (!lock) return Fail(Wrap(lock.error(), "single instance"));
    auto got = lock->TryLock();
    if (!got) return Fail(Wrap(got.error(), "single instance"));
    if (*got == LockAttempt::Acquired) {
      // The lock makes the socket ours: a stale one of a crashed instance goes.
      ::unlink(sock.c_str());
      auto addr = unixAddress(dir, sockName);
      if (!addr) return Fail(addr.error());
      UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (!listener || ::bind(listener.Get(), reinterpret_cast<const sockaddr*>(&addr->addr), sizeof addr->addr) != 0 ||
          ::listen(listener.Get(), 8) != 0) {
        return Fail(Errorf("single instance: listen on {}: {}", sock, std::strerror(errno)));
      }
      std::unique_ptr<SingleInstance> held =
          std::make_unique<heldInstance>(std::move(*lock), std::move(listener), sock, std::move(on_second));
      return held;
    }
    Error err = handOver(dir, sockName, args, cwd);
    if (!err) return std::unique_ptr<SingleInstance>();
    // The holder went away meanwhile: try to become the instance once more.
    if (attempt >= 1) return Fail(err);
  }
}

}  // namespace qm::platform
