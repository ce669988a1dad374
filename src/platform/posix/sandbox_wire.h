// What the sandbox host and its clients say to each other over the host's
// unix socket, shared by the helper program (quillmot-sandbox) and the
// server. Kept free of the rest of the program: the helper links nothing else.
//
// Client to host: one request, a 4-byte length (host order) then that many
// bytes of NUL-terminated strings: the argument count, the arguments, the
// environment count, the environment, the folder to run in. The client's
// standard input, output and error come with the length as SCM_RIGHTS.
// Later: 5-byte signal messages ('K', then the signal number).
// Host to client: 'A' once the command is accepted (from then on it runs, or
// has run, inside), then its end: 'X' and the exit code, or 'S' and the signal.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace qm::platform::sandboxwire {

inline constexpr char kAccepted = 'A';
inline constexpr char kExited = 'X';
inline constexpr char kSignaled = 'S';
inline constexpr char kForwardSignal = 'K';
// A request larger than this is refused (a command line and environment are far smaller).
inline constexpr uint32_t kMaxRequest = 16u << 20;

// The host's lifeline carries this byte when the server asks it to end once
// no command of its own runs; the lifeline's end ends it at once.
inline constexpr char kRetire = 'R';

// The host takes a connection only from its own user, and only from outside
// its sandbox: a process in another pid namespace shows there as pid 0, while
// one of the sandbox's own commands has a pid of its own. So a confined
// command that somehow reached the socket could not start more commands.
inline bool HostAcceptsPeer(uid_t peer_uid, pid_t peer_pid, uid_t own_uid) {
  return peer_uid == own_uid && peer_pid == 0;
}

// The client talks only to the server's listener: the socket was made to
// listen by the server itself (its pid) as the same user.
inline bool ClientAcceptsHost(uid_t peer_uid, pid_t peer_pid, uid_t own_uid, pid_t server_pid) {
  return peer_uid == own_uid && server_pid > 0 && peer_pid == server_pid;
}

}  // namespace qm::platform::sandboxwire
