// Facts about the host system.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "path/style.h"

namespace qm::platform {

// The path style of real files on this host (Posix here: "/" and case-sensitive).
path::PathStyle HostPathStyle();
// Whether two real paths that differ only in case name the same file, so that a
// lower-cased path may serve as a comparison key.
bool PathsCaseInsensitive();

// The host system in Go's GOOS spelling: "linux", "darwin", "windows".
std::string_view HostOS();
// The host processor in Go's GOARCH spelling: "amd64", "arm64", "386"...
std::string_view HostArch();
// The system whose behaviour defaults that depend on the operating system follow
// (the GOOS to hand to helpers such as BashModeForGOOS): the system the program
// runs on, so a Linux build gives Linux answers (the bash sandbox on, say).
std::string_view TargetOS();

// The system's temporary folder: $TMPDIR, else "/tmp" (%TMP% and its fallbacks on Windows).
std::string TempDir();

// When the file at path (links followed) was last modified, as time since the
// Unix epoch; nothing when it cannot be examined.
std::optional<std::chrono::nanoseconds> FileModTime(std::string_view path);

int ProcessID();
Result<std::string> Hostname();

}  // namespace qm::platform
