// .env parsing: no crash, no hang, and no key that is empty or holds "=".
#include "config/dotenv.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = qm::config::ParseDotEnv(FuzzText(data, size));
  if (!m) return 0;
  for (const auto& [k, v] : *m) QM_FUZZ_CHECK(!k.empty() && k.find('=') == std::string::npos);
  return 0;
}
