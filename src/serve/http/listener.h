// The TCP listener of the listening server mode and its graceful shutdown.
// Requests are read on one I/O thread; each handler runs on a worker thread
// of its own with a context that ends when its client leaves, so a long
// event stream never holds up other requests. Workers are kept for the next
// request rather than started afresh. No Boost in this header.
//
//   QM_ASSIGN_OR_RETURN(auto l, serve::Listen("127.0.0.1:0"));
//   Error err = serve::RunGracefulListener(ctx, *l, server->Handler());
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "serve/http/http.h"

namespace qm::serve {

struct ListenerOptions {
  Duration ReadHeaderTimeout = std::chrono::seconds(10);
  Duration IdleTimeout = std::chrono::seconds(120);
  Duration ShutdownTimeout = std::chrono::seconds(10);
  // Above the largest body a route takes (an attachment of 25 MiB in Base64), so
  // that route refuses it in its own words.
  size_t BodyLimit = 36 * 1024 * 1024;
  // Finished workers wait for the next request, at most this many at once and
  // for at most WorkerIdleTimeout; busy ones never limit how many requests run.
  size_t MaxIdleWorkers = 64;
  Duration WorkerIdleTimeout = std::chrono::seconds(60);
  // How long a worker waits on a kept-alive connection for the next request
  // before handing it back to the I/O thread (zero: at once).
  Duration KeepAliveLinger = std::chrono::milliseconds(5);
  // Whether the handler of a request (method, target as sent) takes its body
  // as it arrives: such a body of a megabyte or more, of a known length, is
  // read on the handler's worker while the handler runs (RequestBody's
  // Streamed) instead of whole before it starts, under the same time-out.
  std::function<bool(std::string_view method, std::string_view target)> StreamsBody;
};

class Listener {
 public:
  struct impl;
  explicit Listener(std::unique_ptr<impl> p);
  ~Listener();
  // "127.0.0.1:<port>".
  std::string Addr() const;
  bool Loopback() const;
  impl& get() { return *p_; }

 private:
  std::unique_ptr<impl> p_;
};

// Listens on TCP at "host:port" (port 0: any free port).
Result<std::unique_ptr<Listener>> Listen(std::string_view address);

// Serves until ctx ends, then stops accepting, closes idle connections and
// waits up to ShutdownTimeout for running requests before ending the rest.
// Logs "serve: shutting down gracefully" (and "serve: graceful shutdown
// failed" when the wait runs out). No error after a shutdown.
Error RunGracefulListener(const Context& ctx, Listener& listener, Handler handler, ListenerOptions options = {});

}  // namespace qm::serve
