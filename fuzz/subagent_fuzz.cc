// What a sub-agent's meta file and a capability list hand back: the capsule
// reader never throws and what it writes reads back the same; the
// list filter always answers JSON holding only the allowed server.
#include <nlohmann/json.hpp>

#include "agent/subagent/answers.h"
#include "agent/subagent/capsule.h"
#include "agent/subagent/restricted_tools.h"
#include "fuzz.h"
#include "json/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qm::agent::subagent;
  const std::string_view text = FuzzText(data, size);
  if (auto doc = qm::json::Decode(text)) {
    if (auto c = ContextCapsuleFromJSON(*doc); c && !c->ToJSON().empty()) {
      auto again = ContextCapsuleFromJSON(nlohmann::json::parse(c->ToJSON()));
      QM_FUZZ_CHECK(again && again->ToJSON() == c->ToJSON());
    }
  }
  const std::string filtered = filterCapabilityListResult(text, {"tracker"});
  auto back = nlohmann::json::parse(filtered, nullptr, false);
  QM_FUZZ_CHECK(back.is_object() && back["servers"].is_array());
  for (const auto& row : back["servers"]) QM_FUZZ_CHECK(row.value("name", "").find("tracker") != std::string::npos);
  auto [answer, block] = splitHostReceipts(text);
  QM_FUZZ_CHECK(answer.size() + block.size() <= size);
  QM_FUZZ_CHECK(boundedHostReceipts(text, 64).size() <= 64);
  return 0;
}
