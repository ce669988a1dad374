// Finding a usable command-line program on the far machine, and installing
// one (npm, an upload of the local program, or the official download) when
// none is there.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "remote/bootstrap/adapters.h"
#include "remote/bootstrap/records.h"

namespace qm::remote::bootstrap {

// Only an older program was found and nothing could be installed.
struct KernelTooOldError {
  std::string Found;
  std::string Need;
  Error Err;
  std::string Text() const;
  Error ToError() const;
};

struct candidate {
  std::string path;
  std::string version;
  bool portFile = false;
  bool usable(std::string_view minimum) const;
};

std::vector<candidate> parseCandidates(std::string_view out);
// The output trimmed; past limit bytes, "..." and its last limit bytes.
std::string tail(std::string_view out, size_t limit);
std::string uploadedBinPath(std::string_view home, std::string_view executable);

struct Binary {
  std::string Path;
  std::string Version;
};
Result<Binary> ensureBinary(const Context& ctx, Conn& conn, const remoteOS& os, sftpfs::FS& fs,
                            const std::string& home, const Options& opts, const std::string& remoteOS,
                            const std::string& remoteArch);

}  // namespace qm::remote::bootstrap
