// The self-update reads documents of the download service and the pointer
// file of the install root: the release index, a release manifest, the
// cache record's file names and current.json. Reading never crashes, a
// generated cache name is one safe file name, and a pointer that decodes
// names its version's own folder.
#include <string>

#include "desktop/update/cache.h"
#include "desktop/update/catalog.h"
#include "desktop/update/version.h"
#include "fuzz.h"
#include "installlayout/installlayout.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qm::desktop::update;
  const std::string_view text = FuzzText(data, size);
  if (auto idx = ParseIndex(text)) {
    for (const auto& e : idx->Versions) (void)CompareVersions(e.Version, "v2.9.0");
  }
  if (auto m = ParseManifest(text)) {
    for (const auto& [_, a] : m->Platforms) {
      const std::string name = artifactName(a, m->Version);
      QM_FUZZ_CHECK(!name.empty() && name != "." && name != "..");
      QM_FUZZ_CHECK(name.find('/') == std::string::npos && name.find('\\') == std::string::npos);
    }
  }
  Asset a;
  a.URL = std::string(text);
  const std::string name = artifactName(a, text);
  QM_FUZZ_CHECK(name.find('/') == std::string::npos && name != "..");
  if (auto p = qm::installlayout::DecodeCurrent(text)) {
    QM_FUZZ_CHECK(p->SchemaVersion == 1);
    QM_FUZZ_CHECK(qm::installlayout::ValidateActiveDirRelative(p->ActiveVersion, p->ActiveDir).has_value());
  }
  (void)OfferFor("v2.9.0", text, text);
  return 0;
}
