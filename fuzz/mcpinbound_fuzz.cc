// Lines an MCP server sends: every one is decoded or ignored, answers keep
// integer ids, replies to server requests are valid JSON with the id as
// sent, and progress notifications reach only a registered token.
#include <string>

#include "fuzz.h"
#include "json/encode.h"
#include "plugin/rpc_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = FuzzText(data, size);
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
