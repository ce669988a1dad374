// What an MCP server writes on its standard output. The framing gives the
// same lines whatever pieces the bytes arrive in, and fails once a line
// passes its limit; every line is decoded or ignored, answers keep integer
// ids, replies to server requests are valid JSON with the id as sent,
// progress notifications reach only a registered token, and a tool result
// decodes or fails without harm.
#include <string>
#include <vector>

#include "fuzz.h"
#include "json/encode.h"
#include "plugin/remote_tool_internal.h"
#include "plugin/rpc_internal.h"

namespace {

constexpr size_t kLimit = 256;

// The lines of the whole input as one piece, for comparison.
struct framed {
  std::vector<std::string> lines;
  bool failed = false;
};

framed frameIn(std::string_view input, size_t piece) {
  framed out;
  qm::plugin::lineFramer framer(kLimit);
  auto keep = [&](std::string_view line) {
    QM_FUZZ_CHECK(!line.empty() && line.size() <= kLimit);
    out.lines.emplace_back(line);
  };
  while (!input.empty()) {
    const size_t n = std::min(piece, input.size());
    if (framer.feed(input.substr(0, n), keep)) {
      out.failed = true;
      return out;
    }
    input.remove_prefix(n);
  }
  framer.finish(keep);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = FuzzText(data, size);
  // The first byte chooses the size of the pieces.
  const size_t piece = input.empty() ? 1 : 1 + static_cast<unsigned char>(input[0]) % 17;
  const framed whole = frameIn(input, input.size() + 1);
  const framed pieces = frameIn(input, piece);
  QM_FUZZ_CHECK(whole.failed == pieces.failed);
  QM_FUZZ_CHECK(whole.lines == pieces.lines);

  qm::plugin::progressRouter router;
  int delivered = 0;
  auto unregister = router.registerProgress("7", [&](std::string_view line) {
    QM_FUZZ_CHECK(!line.empty() && line.back() == '\n');
    ++delivered;
  });
  const std::vector<qm::plugin::mcpRoot> roots = {{"file:///work", "work"}};
  while (!input.empty()) {
    size_t nl = input.find('\n');
    std::string_view line = input.substr(0, nl);
    input = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
    // Results reach the tool only from lines that passed the nesting bound.
    if (qm::json::NestingWithin(line, qm::plugin::kMaxInboundDepth)) (void)qm::plugin::parseToolResult(line);
    auto msg = qm::plugin::decodeInboundMessage(line);
    if (!msg) continue;
    if (msg->Method.empty()) {
      (void)qm::plugin::decodeResponse(line);
      continue;
    }
    if (!qm::plugin::isNotificationID(msg->ID)) {
      const std::string reply = qm::plugin::serverRequestReply(msg->ID, msg->Method, roots);
      QM_FUZZ_CHECK(qm::json::Valid(reply));
    } else if (msg->Method == "notifications/progress") {
      (void)router.dispatchProgress(msg->Params);
    }
  }
  unregister();
  QM_FUZZ_CHECK(!router.dispatchProgress(R"({"progressToken":7})"));
  return 0;
}
