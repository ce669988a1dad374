// The extension kernel's readers of outside text: version ranges and
// versions of capability references, replacement slots, and the JSON forms
// of requirements, contributions and runtime plan views. None may crash;
// a plan view or requirement that reads back writes the same text again.
//
// Input: byte 0 picks the reader; the rest is its text.
#include <string>

#include "extension/contribution.h"
#include "extension/plan.h"
#include "extension/slots.h"
#include "extensioncontract/contract.h"
#include "fuzz.h"
#include "semver/semver.h"

namespace ec = qm::extensioncontract;
namespace ext = qm::extension;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view text = FuzzText(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      // "<range>|<version>": a range that validates never makes satisfaction crash.
      const size_t bar = text.find('|');
      const std::string_view range = text.substr(0, bar);
      const std::string version(bar == std::string_view::npos ? "" : text.substr(bar + 1));
      const bool valid = static_cast<bool>(ec::validateVersionRange(range));
      ec::Requirement r{{"qm", "svc", "x"}, "", std::string(range), "", false};
      const bool ok = r.SatisfiedBy({{"qm", "svc", "x"}, version, ""});
      if (ok) QM_FUZZ_CHECK(ec::validSemver(version));
      (void)valid;
      const int c = qm::semver::Compare(ec::normalizeVersion(version), "v1.0.0");
      QM_FUZZ_CHECK(c >= -1 && c <= 1);
      break;
    }
    case 1: {
      auto slot = ext::ParseSlot(text);
      if (slot) QM_FUZZ_CHECK(*slot == text);
      break;
    }
    case 2: {
      auto r = ec::RequirementFromJSON(text);
      if (!r) break;
      auto again = ec::ToJSON(*r);
      QM_FUZZ_CHECK(again.has_value());
      auto back = ec::RequirementFromJSON(*again);
      QM_FUZZ_CHECK(back.has_value() && *back == *r);
      (void)r->Validate();
      (void)r->CanonicalHash();
      break;
    }
    case 3: {
      auto v = ext::RuntimePlanViewFromJSON(text);
      if (!v) break;
      auto again = ext::ToJSON(*v);
      QM_FUZZ_CHECK(again.has_value());
      auto back = ext::RuntimePlanViewFromJSON(*again);
      QM_FUZZ_CHECK(back.has_value() && *back == *v);
      break;
    }
    default: {
      auto c = ext::ContributionFromJSON(text);
      if (c) QM_FUZZ_CHECK(ext::ToJSON(*c).has_value());
      break;
    }
  }
  return 0;
}
