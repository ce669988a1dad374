// Theme manifests: decoding never fails hard on any text; a pack holds
// exactly the light and dark modes, only tokens that pass their check, sorted
// warnings, and numbers between 0 and 1.
#include <algorithm>

#include "fuzz.h"
#include "theme/theme.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto p = qm::theme::decode(FuzzText(data, size), "fuzz");
  if (!p) return 0;
  QM_FUZZ_CHECK(p->Tokens.size() == 2 && p->Tokens.contains("light") && p->Tokens.contains("dark"));
  for (const auto& [mode, tokens] : p->Tokens) {
    QM_FUZZ_CHECK(!tokens.empty());
    for (const auto& [name, value] : tokens) {
      QM_FUZZ_CHECK(qm::theme::isColour(value) || qm::theme::isLength(value) || qm::theme::isFontStack(value));
    }
  }
  QM_FUZZ_CHECK(std::is_sorted(p->Warnings.begin(), p->Warnings.end()));
  auto in01 = [](double v) { return v >= 0 && v <= 1; };
  if (p->Background) {
    const auto& b = *p->Background;
    QM_FUZZ_CHECK(in01(b.FocusX) && in01(b.FocusY) && in01(b.HomeOpacity) && in01(b.TaskOpacity) &&
                  in01(b.OverlayStrength));
  }
  if (p->Sky) QM_FUZZ_CHECK(in01(p->Sky->RayAlpha) && in01(p->Sky->CloudAlpha));
  QM_FUZZ_CHECK(!p->Name.empty());
  (void)qm::theme::ToJSON(*p, true);
  return 0;
}
