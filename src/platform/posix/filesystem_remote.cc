/*
 * Tells whether a folder lies on a network or FUSE file system by the type number statfs reports.
 * An empty path or a failed statfs counts as not remote.
 */
#include <sys/vfs.h>

#include <cstdint>

#include "platform/filesystem_remote.h"

namespace qm::platform {

namespace {

// statfs f_type magic numbers (linux/magic.h and the file systems' own headers).
constexpr uint32_t kNFS = 0x6969;
constexpr uint32_t kSMB = 0x517B;
constexpr uint32_t kSMB2 = 0xFE534D42;
constexpr uint32_t kCIFS = 0xFF534D42;
constexpr uint32_t kAFS = 0x5346414F;
constexpr uint32_t kKAFS = 0x6B414653;
constexpr uint32_t kV9FS = 0x01021997;
constexpr uint32_t kFUSE = 0x65735546;

}  // namespace

bool SystemFilesystemRemote(const std::string& folder) {
  if (folder.empty()) return false;
  struct statfs st {};
  if (::statfs(folder.c_str(), &st) != 0) return false;
  // The cast keeps the low 32 bits, so a signed f_type with its top bit set, as for 0xFF534D42,
  // still matches.
  switch (static_cast<uint32_t>(st.f_type)) {
    case kNFS:
    case kSMB:
    case kSMB2:
    case kCIFS:
    case kAFS:
    case kKAFS:
    case kV9FS:
    case kFUSE:
      return true;
    default:
      return false;
  }
}

}  // namespace qm::platform
