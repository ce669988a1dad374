// .desktop entries: no crash, no hang; setting the window class always reads back.
#include "appidentity/desktop_entry.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(FuzzText(data, size));
  auto e = qm::appidentity::ParseDesktopEntry(text);
  if (!e) return 0;
  auto again = qm::appidentity::ParseDesktopEntry(qm::appidentity::WithWindowClass(text, "Quillmot"));
  if (again) QM_FUZZ_CHECK(again->WindowClass == "Quillmot" && again->Target == e->Target);
  return 0;
}
