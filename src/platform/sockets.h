// The small socket and descriptor layer under the SSH transport: loopback
// listeners for port forwards, socket pairs that hand a tunnelled stream to
// the next SSH session, the agent's local socket, polling and private files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/unique_fd.h"

namespace qm::platform {

// "bind address in use" listen failures carry this identity.
extern const Error ErrAddrInUse;

// Listens for TCP on host:port (port 0 picks one); "listen tcp <addr>: ..." errors.
Result<UniqueFd> ListenTCP(std::string_view host, int port);
// "host:port" of a bound or connected socket.
std::string SocketLocalAddr(int fd);
std::string SocketPeerAddr(int fd);
// Waits for a connection; an error once the listener is shut down or closed.
Result<UniqueFd> AcceptConn(int listener);
// Ends a blocked accept or read on fd from another thread.
void ShutdownSocket(int fd);
void ShutdownWrite(int fd);
// Two connected stream sockets.
Result<std::pair<UniqueFd, UniqueFd>> StreamSocketPair();
// Whether something listens on the AF_UNIX socket at path (the SSH agent).
bool UnixSocketReachable(const std::string& path);
// A descriptor readable after Wake, cleared by Drain.
Result<UniqueFd> NewWakeFd();
void WakeFd(int fd);
void DrainWakeFd(int fd);

struct PollItem {
  int fd = -1;
  bool read = true;
  bool readable = false;  // set by Poll: data, end or error
  bool write = false;
  bool writable = false;  // set by Poll: room to write, or an error
};
// Waits up to timeout_ms (negative: no limit) for one of the items.
Result<int> Poll(std::vector<PollItem>& items, int timeout_ms);
// read(2) and a write of everything; 0 from ReadSome is the end of the stream.
Result<size_t> ReadSome(int fd, char* buf, size_t n);
Result<> WriteAll(int fd, std::string_view data);
// A write of what a socket takes now without waiting; 0 when it takes nothing.
Result<size_t> WriteSome(int fd, std::string_view data);
Result<int> DupFd(int fd);

// Appends data to a file only this user can read (0600), created when
// missing; a link in the file's place is refused.
Result<> AppendPrivateFile(const std::string& path, std::string_view data);
// Creates the file empty with mode 0600 when it is missing.
Result<> CreatePrivateFile(const std::string& path);

}  // namespace qm::platform
