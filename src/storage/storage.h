// Root markers: a small ".quillmot-root.json" at the top of a folder that
// says which storage root's data the folder holds.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace qm::storage {

inline constexpr std::string_view kMarkerName = ".quillmot-root.json";

struct Marker {
  std::string Root;
  std::string From;  // left out of the file when empty
  Time Written{};
};

// None when the file is missing, unreadable, not a marker, or names no root.
std::optional<Marker> ReadMarker(std::string_view dir);
std::optional<Marker> decodeMarker(std::string_view body);
// Writes <dir>/.quillmot-root.json (0600) with the current UTC time; the
// folder is not created.
Error WriteMarker(std::string_view dir, std::string_view root, std::string_view from);

// Stamps every configured relocated root's folder that has no valid marker;
// nothing when QUILLMOT_HOME or QUILLMOT_STATE_HOME is set.
void RecordRelocatedRoots();

}  // namespace qm::storage
