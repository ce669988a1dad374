// Native manifests from before "apiVersion": read once more with the older,
// lenient rules (the folder's Claude-style files taken in as they used to
// be) and rewritten as an explicit version-2 manifest, the old bytes kept
// beside it as quillmot-plugin.json.bak.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "pluginpkg/package.h"

namespace qm::pluginpkg {

Result<ParsedPackage> ParseNativeForMigrate(std::string_view folder);
// The version-2 document of a package read by ParseNativeForMigrate.
Result<std::string> MigrateManifestToV2(const Package& pkg);
// Writes the backup (when the current manifest can be read), then the new
// manifest, each atomically: a crash leaves the old or the new manifest whole.
Result<> WriteMigratedManifestV2(std::string_view folder, std::string_view document);

}  // namespace qm::pluginpkg
