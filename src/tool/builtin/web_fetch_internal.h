// The HTTP/1.1 exchange of web_fetch over one connection of its own dial.
#pragma once

#include <functional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "netclient/conn.h"
#include "netclient/http.h"

namespace qm::tool::builtin {

// Dials the target ("host:port") and returns the connection, TLS not yet begun.
using FetchDialFunc = std::function<Result<netclient::ConnPtr>(const Context&, std::string_view address)>;

// Sends req (an absolute http or https URL) over a connection from dial, TLS
// with full verification for https, asking for gzip and decoding it. The body
// streams from the connection, which closes with the body.
Result<netclient::Response> fetchExchange(const Context& ctx, const netclient::Request& req, const FetchDialFunc& dial);

}  // namespace qm::tool::builtin
