// A sidecar's form request as the questions of the host's question flow:
// one question per field (a request without fields asks one, "value"), all
// asked at once, and the answers as the values the sidecar gets back.
#pragma once

#include <functional>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "event/payload.h"
#include "extension_uihub/hub.h"

namespace qm::extension::uihub {

using AskFunc =
    std::function<Result<std::vector<event::AskAnswer>>(const Context&, const std::vector<event::AskQuestion>&)>;

// "confirm" gives true or false, "multiselect" the list chosen, any other
// kind the first value chosen. Nothing chosen at all: cancelled, no values.
Result<RequestAnswer> AskRequestFunc(const Context& ctx, const HubRequest& req, const AskFunc& ask);

}  // namespace qm::extension::uihub
