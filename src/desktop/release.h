// What this build says about its maker's services: the release index, the
// telemetry service and the key release files are signed with. They are
// constants of the build, handed to the App and the clients as options; the
// program has no switch to change them (tests pass a loopback server and a
// key of their own).
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace qm::desktop {

// The release index of the download service (no service of ours exists yet:
// the host cannot resolve, so a version list reports its failure).
inline constexpr std::string_view kUpdateIndexURL = "https://downloads.quillmot.invalid/kestry/versions.json";
// No telemetry service is named: nothing is pinged or uploaded.
inline constexpr std::string_view kTelemetryBase = "";
// A placeholder until the project has a release key: its key id signs
// nothing, so every downloaded file is refused.
inline constexpr std::string_view kUpdatePublicKey =
    "untrusted comment: minisign public key 0000000000000000\n"
    "RWQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n";

struct Release {
  std::string IndexURL{};
  std::string TelemetryBase{};
  std::string PublicKey{};
};

inline Release BuiltRelease() {
  return {std::string(kUpdateIndexURL), std::string(kTelemetryBase), std::string(kUpdatePublicKey)};
}

}  // namespace qm::desktop
