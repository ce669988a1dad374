// Versions of the desktop program as the release index names them: matching
// (a lower-case leading "v" is optional, letter case is ignored), ordering
// (numeric dotted cores, a release above its pre-releases) and the offer that
// says whether the window proposes an update.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace qm::desktop::update {

// The key under which a manifest lists this program's files.
inline constexpr std::string_view kPlatformKey = "windows-amd64";

// "tarball" (also for the empty text), "deb", or the text unchanged.
std::string NormalizeKind(std::string_view kind);

std::string normalizeVersion(std::string_view v);
std::pair<std::string, std::string> splitPrerelease(std::string_view v);
bool SameVersion(std::string_view a, std::string_view b);
// -1, 0 or 1.
int CompareVersions(std::string_view a, std::string_view b);

struct Offer {
  bool Differs = false;
  bool Newer = false;
  bool Suggest = false;
  bool PinIsCurrent = false;
  std::string Pinned{};
  bool StalePin = false;
};

Offer OfferFor(std::string_view current, std::string_view latest, std::string_view pinned);

}  // namespace qm::desktop::update
