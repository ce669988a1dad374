// The error value a request handler of a sidecar connection fails with to
// choose its answer: the error object's code, message and data. Its error
// text is the message alone.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace qm::extension::rpcwire {

struct RPCError {
  int64_t Code = 0;
  std::string Message;
  // The JSON text of the error object's data member; empty (or "null")
  // leaves the member out.
  std::string Data;

  bool operator==(const RPCError&) const = default;
};

// As an Error: As<RPCError> finds it again, and the message is Message.
inline Error ToError(RPCError e) {
  std::string msg = e.Message;
  return Error::Typed(std::move(e), std::move(msg));
}

}  // namespace qm::extension::rpcwire
