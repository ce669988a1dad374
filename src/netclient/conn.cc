/*
 * Helpers on top of Conn: an exact-length read, a connection that replays bytes read too early,
 * and a guard that ties I/O to a context. The guard and its context callback share a small locked
 * state, through which the destructor cuts the callback off from the connection.
 */
#include "netclient/conn.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "netclient/errors.h"

namespace qm::netclient {

Result<> ReadFull(Conn& c, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto r = c.Read(buf + got, n - got);
    if (!r) return Fail(r.error());
    // With n = 4, a stream ending after 3 bytes gives kErrUnexpectedEOF, one ending at once
    // kErrEOF.
    if (*r == 0) return Fail(got == 0 ? kErrEOF : kErrUnexpectedEOF);
    got += *r;
  }
  return Ok();
}

Result<size_t> BufferedConn::Read(char* buf, size_t n) {
  if (offset_ < pending_.size()) {
    // Pending bytes are returned alone, without waiting for the connection: with 5 pending and n =
    // 8 the result is 5.
    size_t k = std::min(n, pending_.size() - offset_);
    std::memcpy(buf, pending_.data() + offset_, k);
    offset_ += k;
    if (offset_ == pending_.size()) {
      pending_.clear();
      pending_.shrink_to_fit();
      offset_ = 0;
    }
    return k;
  }
  return conn_->Read(buf, n);
}

struct ContextWatch::State {
  std::mutex mu;
  Conn* conn = nullptr;
};

ContextWatch::ContextWatch(const Context& ctx, Conn& conn) : ctx_(ctx), state_(std::make_shared<State>()) {
  // Set before registering, so the callback finds the connection even if it runs at once.
  state_->conn = &conn;
  std::weak_ptr<State> weak = state_;
  id_ = ctx_.OnDone([weak] {
    if (auto s = weak.lock()) {
      std::lock_guard lock(s->mu);
      // A deadline in the past wakes every pending operation at once.
      if (s->conn) s->conn->SetDeadline(Time(std::chrono::nanoseconds(1)));
    }
  });
}

ContextWatch::~ContextWatch() {
  ctx_.RemoveOnDone(id_);
  // The callback holds this lock while it uses the connection, so the destructor waits for it and
  // the connection may be destroyed afterwards.
  std::lock_guard lock(state_->mu);
  state_->conn = nullptr;
}

}  // namespace qm::netclient
