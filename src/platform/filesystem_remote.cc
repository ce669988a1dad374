/*
 * Answers from a replacement function when one is set, otherwise from the system. Each scope puts
 * back the function it displaced, so nested scopes must end in reverse order.
 */
#include "platform/filesystem_remote.h"

#include <mutex>
#include <utility>

namespace qm::platform {
namespace {

std::mutex remote_mu;
FilesystemRemoteFunc remote_seam;

}  // namespace

bool FilesystemRemote(const std::string& folder) {
  // Copied under the mutex but called after its release, so the function may itself use this seam
  // without deadlock.
  FilesystemRemoteFunc f;
  {
    std::lock_guard lock(remote_mu);
    f = remote_seam;
  }
  return f ? f(folder) : SystemFilesystemRemote(folder);
}

ScopedFilesystemRemote::ScopedFilesystemRemote(FilesystemRemoteFunc fn) {
  std::lock_guard lock(remote_mu);
  prev_ = std::exchange(remote_seam, std::move(fn));
}

ScopedFilesystemRemote::~ScopedFilesystemRemote() {
  std::lock_guard lock(remote_mu);
  remote_seam = std::move(prev_);
}

}  // namespace qm::platform
