// The named TCP port forwards of one SSH host, kept across reconnects: a
// local forward listens on loopback here and carries each connection through
// the SSH connection to its target; its listener stays open while the
// connection is down, so its bound port survives a reconnect. A remote
// forward has the server listen on its own loopback and carries each
// connection there back to a target dialled from this machine; its listener
// goes with the connection and is asked for again at the next attach.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "platform/unique_fd.h"

namespace qm::remote {
class SSHConn;
}

namespace qm::remote::forward {

enum class Direction { Local = 0, Remote = 1 };
std::string DirectionString(Direction d);

extern const Error ErrDuplicateName;     // "forward: duplicate name"
extern const Error ErrNotAttached;       // "forward: not attached to a connection"
extern const Error ErrBindAddressInUse;  // "forward: bind address in use"

struct Spec {
  std::string Name;
  Direction Dir = Direction::Local;
  std::string BindAddr;
  std::string TargetAddr;

  Result<> Validate() const;
  std::string DefaultName() const;
  bool NonLoopbackBind() const;
};

struct Entry {
  Spec spec;
  bool Up = false;
  std::string BoundAddr;
  Error LastErr;
};

// host and port of "host:port" ("[v6]:port" too); Go's net.SplitHostPort texts.
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view addr);

class Set {
 public:
  Set();
  ~Set();
  Set(const Set&) = delete;
  Set& operator=(const Set&) = delete;

  Result<std::string> Add(const Spec& spec);
  Result<std::string> Replace(const Spec& spec);
  Result<> Remove(const std::string& name);
  std::vector<Entry> List();
  Result<> Attach(std::shared_ptr<SSHConn> conn);
  void Detach();
  void Close();

 private:
  struct runner;
  Result<std::string> start(runner& r);
  void stop(std::unique_ptr<runner> r);
  void acceptLoop(runner* r);
  static Result<std::string> startRemote(runner& r, const std::shared_ptr<SSHConn>& conn);
  static void closeRemote(runner& r);

  std::mutex mu_;
  std::shared_ptr<SSHConn> ssh_;
  std::map<std::string, std::unique_ptr<runner>> runs_;
};

}  // namespace qm::remote::forward
