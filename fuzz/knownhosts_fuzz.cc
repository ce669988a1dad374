// known_hosts text: no crash, every record has a key whose blob names its type,
// and matching any name stays bounded.
#include "fuzz.h"
#include "remote/knownhosts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto lines = qm::remote::parseKnownHosts(FuzzText(data, size));
  if (!lines) return 0;
  for (const auto& l : *lines) {
    QM_FUZZ_CHECK(!l.Key.Type.empty() && l.Key.Blob.size() >= 4 + l.Key.Type.size());
    QM_FUZZ_CHECK(l.Line >= 1);
    (void)qm::remote::knownHostMatches(l, {"box", "[127.0.0.1]:2200", "::1"});
  }
  (void)qm::remote::knownHostsNormal(FuzzText(data, size < 64 ? size : 64));
  return 0;
}
