// ssh_config text, its Include lines and `ssh -G` output: no crash, ports in
// range, and an include chain that stops at its depth bound.
#include "fuzz.h"
#include "remote/sshconfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = FuzzText(data, size);
  auto cfg = qm::remote::parseSSHConfigText(text);
  (void)cfg.Get("box", "hostname");
  (void)cfg.GetAll("web1", "identityfile");
  int depth = 0;
  std::function<std::vector<std::string>(const std::string&)> include = [&](const std::string&) {
    // Every include names this same text again, as a cycle would, up to the bound.
    if (++depth > qm::remote::kSSHConfigMaxDepth) return std::vector<std::string>{};
    auto sub = qm::remote::aliasesOfText(text, include);
    return sub ? *sub : std::vector<std::string>{};
  };
  (void)qm::remote::aliasesOfText(text, include);
  auto eff = qm::remote::parseOpenSSHEffectiveConfig(text, "alias");
  if (eff) {
    QM_FUZZ_CHECK(eff->Port >= 0 && eff->Port <= 65535);
    QM_FUZZ_CHECK(!eff->HostName.empty());
  }
  return 0;
}
