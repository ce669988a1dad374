// The line reader under every streaming adapter: lines hold no line feed,
// keep to the length bound, and never add up to more than was read.
#include <string>

#include "fuzz.h"
#include "netclient/http.h"
#include "provider/stream_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kMax = 64;
  auto body = qm::netclient::StringBody(std::string(FuzzText(data, size)));
  qm::provider::LineReader reader(*body, kMax);
  size_t total = 0;
  for (;;) {
    auto line = reader.Next();
    if (!line || !line->has_value()) break;
    std::string_view l = **line;
    QM_FUZZ_CHECK(l.find('\n') == std::string_view::npos && l.size() <= kMax);
    total += l.size() + 1;
    QM_FUZZ_CHECK(total <= size);
    (void)qm::provider::CompleteDataLine(l);
  }
  QM_FUZZ_CHECK(reader.Tail().size() <= size);
  return 0;
}
