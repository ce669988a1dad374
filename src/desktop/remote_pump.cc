/*
 * Keeps a remote pane's events flowing to the window across broken connections. pumpRemoteEvents
 * opens a stream, waits and opens the next until ctx ends; streamRemoteEvents reads a single
 * response line by line and emits each data line under the pane's name. Only lastID steers the
 * loop: it sets the next resume point and tells whether the wait starts over at 1 s.
 */
#include "desktop/remote_pump.h"

#include <charconv>

#include "base/ascii.h"
#include "netclient/http.h"

namespace qm::desktop {

namespace {

// Plain loopback HTTP through the tunnel: no proxy, headers within 30 s, no overall limit.
netclient::RoundTripper& pumpTransport() {
  static const std::shared_ptr<netclient::RoundTripper> t = netclient::NewTransportWithProxy(
      netclient::TransportOptions{.response_header_timeout = std::chrono::seconds(30)}, netclient::ProxyFunction{});
  return *t;
}

}  // namespace

streamResult streamRemoteEvents(const Context& ctx, const serve::RemoteEndpoint& ep, int64_t resume,
                                const std::string& name, const EmitFunc& emit) {
  netclient::Request req;
  req.method = "GET";
  req.url = "http://" + ep.Addr + ep.Base + "/events";
  req.header.Set("Accept", "text/event-stream");
  req.header.Set("Cookie", "quillmot_token=" + ep.Token);
  if (resume > 0) req.header.Set("Last-Event-ID", std::to_string(resume));
  auto resp = pumpTransport().RoundTrip(ctx, req);
  if (!resp) return {0, resp.error()};
  struct closer {
    std::shared_ptr<netclient::Body> b;
    ~closer() { b->Close(); }
  } close{resp->body};
  if (resp->status_code != 200) {
    return {0, Errorf("remote events: {}", resp->status.empty() ? std::to_string(resp->status_code) : resp->status)};
  }
  streamResult out;
  std::string pending;
  char buf[4096];
  auto line = [&](std::string_view l) {
    while (!l.empty() && (l.back() == '\r' || l.back() == '\n')) l.remove_suffix(1);
    if (l.starts_with("id:")) {
      std::string_view v = ascii::TrimSpace(l.substr(3));
      int64_t id = 0;
      // The whole value must be a number: "nope" or "7x" leaves the last good id in place.
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), id);
      if (ec == std::errc() && p == v.data() + v.size()) out.lastID = id;
    } else if (l.starts_with("data:")) {
      emit(name, ascii::TrimSpace(l.substr(5)));
    }
  };
  while (true) {
    auto n = resp->body->Read(buf, sizeof buf);
    if (!n) {
      out.err = n.error();
      break;
    }
    if (*n == 0) {
      // A normal end is reported as an error too, so every return carries a reason.
      out.err = Errorf("EOF");
      break;
    }
    pending.append(buf, *n);
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      line(std::string_view(pending).substr(start, nl - start));
    }
    // Keeps the unfinished last line for the next read. A tail still open when the stream ends is
    // dropped, so half an id never counts.
    pending.erase(0, start);
  }
  return out;
}

void pumpRemoteEvents(const Context& ctx, const serve::RemoteEndpoint& ep, const std::string& paneID,
                      const EmitFunc& emit, Clock* clock) {
  if (ep.Addr.empty()) return;
  Clock& c = clock ? *clock : DefaultClock();
  const std::string name = "qm:event:" + paneID;
  int64_t resume = 0;
  Duration backoff = std::chrono::seconds(1);
  while (!ctx.Done()) {
    streamResult r = streamRemoteEvents(ctx, ep, resume, name, emit);
    if (ctx.Done()) return;
    const bool advanced = r.lastID > resume;
    resume = std::max(resume, r.lastID);
    // Starting from 1 s, failures wait 1, 2, 4, 8, 16 and then 30, as 32 is capped. A stream that
    // advanced waits 1 s and leaves 2 s for a failure after it.
    Duration wait = advanced ? Duration(std::chrono::seconds(1)) : backoff;
    if (!Sleep(ctx, wait, &c)) return;
    backoff = std::min<Duration>(2 * wait, kRemotePumpMaxBackoff);
  }
}

}  // namespace qm::desktop
