// The listening server mode (`quillmot serve`): builds the current folder's
// runtime through a factory, puts one pane's Server in front of it on a
// loopback listener behind the token, writes the port and pid files and
// serves until the context ends; then saves, closes and releases the lease.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "serve/routes/runtime_build.h"

namespace qm::serve {

// Removes what killed runs of the program left untouched for an hour in the
// folders of the given files (the port, pid and token files), in the repair
// records and in the system's temporary folder: only names of its own.
void SweepStartupTemporaries(const std::vector<std::string>& beside);

struct ServeFlags {
  std::string Addr = "127.0.0.1:0";
  std::string Auth;       // empty: serve.auth_mode, else "token"
  std::string TokenFile;  // empty: serve.token, else the home root's "serve-token"
  std::string PortFile;
  std::string PidFile;
};

// The path of the token file used when neither --token-file nor serve.token names one.
std::string DefaultTokenFile();

// Closes the process-wide history catalog without waiting for its queued
// work, within two seconds.
void CloseProcessCatalogs();

// The address to listen on: a bare port ("46799") is 127.0.0.1:46799, like
// the default; anything else as given.
std::string ListenAddress(std::string_view addr);
// Whether a listen address is this machine's only; a server on any other is
// reachable from elsewhere and warns so.
bool LoopbackAddress(std::string_view addr);

// What the server prints once it listens: the address to open and where the
// token is kept (never the token itself).
std::string OpenAddressLine(std::string_view addr, std::string_view authMode, std::string_view tokenFile);

// Serves until ctx ends; the error says what stopped the start.
Error RunServe(const Context& ctx, const ServeFlags& flags, const RuntimeFactory& factory, std::string_view version);

}  // namespace qm::serve
