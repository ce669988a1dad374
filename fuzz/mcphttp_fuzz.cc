// What a remote MCP server sends over HTTP: an event stream read in any
// pieces gives the same events, no event's data passes its cap, every event
// decodes as a message or is ignored, and one JSON answer decodes to its
// result or an error naming the server.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz.h"
#include "plugin/http_internal.h"
#include "plugin/rpc_internal.h"

namespace {

struct events {
  std::vector<std::pair<std::string, std::string>> list;
  bool failed = false;
};

events readIn(std::string_view input, size_t piece) {
  size_t at = 0;
  qm::plugin::sseEventReader reader([&](char* buf, size_t n) -> qm::Result<size_t> {
    size_t k = std::min({n, piece, input.size() - at});
    std::memcpy(buf, input.data() + at, k);
    at += k;
    return k;
  });
  events out;
  qm::plugin::sseEventReader::Event ev;
  while (true) {
    auto step = reader.next(ev);
    if (step == qm::plugin::sseEventReader::Step::kEnd) break;
    if (step == qm::plugin::sseEventReader::Step::kError) {
      out.failed = true;
      break;
    }
    QM_FUZZ_CHECK(ev.data.size() <= static_cast<size_t>(qm::plugin::kMaxHTTPBody));
    out.list.emplace_back(ev.name, ev.data);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = FuzzText(data, size);
  const size_t piece = input.empty() ? 1 : 1 + static_cast<unsigned char>(input[0]) % 13;
  const events whole = readIn(input, input.size() + 1);
  const events pieces = readIn(input, piece);
  QM_FUZZ_CHECK(whole.failed == pieces.failed);
  QM_FUZZ_CHECK(whole.list == pieces.list);
  for (const auto& [name, body] : whole.list) {
    auto msg = qm::plugin::decodeInboundMessage(body);
    if (msg && msg->Method.empty()) (void)qm::plugin::decodeResponse(body);
  }
  auto result = qm::plugin::decodeRPCResult(input, "fuzz");
  if (!result) QM_FUZZ_CHECK(result.error().Message().rfind("plugin \"fuzz\": ", 0) == 0);
  (void)qm::plugin::isHTTPSessionExpiredResponse(404, input.substr(0, 4096));
  return 0;
}
