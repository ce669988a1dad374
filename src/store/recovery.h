// Recovery branches: when a session's messages can no longer be saved over
// their transcript (another writer changed it, or its file lock stayed busy
// at shut-down), they are written as a new transcript beside it, marked as
// recovered and naming its parent. A branch is named by a per-session lane
// and identified by its content digest, so the same content saved twice
// lands in one branch; chains of recoveries stop at depth 3.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "provider/message.h"
#include "store/meta.h"
#include "store/session.h"

namespace qm::store {

// "session recovery not needed"
extern const Error ErrSessionRecoveryNotNeeded;
// "session recovery chain depth exceeded"
extern const Error ErrSessionRecoveryChainDepth;

struct RecoveryBranchOptions {
  std::string OriginalPath;
  std::string Name;
  std::string Reason;
  store::BranchMeta BranchMeta;
};

struct RecoveryBranchInfo {
  std::string Path;
  std::string Digest;
  bool Existing = false;
  store::BranchMeta Meta;
  std::string Preview;
  int64_t Turns = 0;
};

std::string recoveryParentStem(std::string_view stem);
// The longest prefix of whole characters of at most limit bytes (an invalid
// byte counts as the three bytes of its replacement character).
std::string truncateUTF8Bytes(std::string_view text, int64_t limit);
std::string recoverySessionPathForLane(std::string_view session_path, std::string_view lane);

// The context projection of a transcript, as far as the store needs it to
// let a branch inherit its parent's: the state itself stays opaque.
struct ContextProjectionState {
  std::shared_ptr<const void> state;
  int64_t projectedMessages = 0;
  int64_t coveredCount = 0;
  std::string coveredPrefixHash;
};
struct ContextProjectionFuncs {
  // nullopt when the transcript has no stored projection.
  std::function<Result<std::optional<ContextProjectionState>>(std::string_view session_path)> load;
  std::function<Result<>(std::string_view session_path, const ContextProjectionState& state)> save;
  // The fingerprint of the first count messages, as a projection stores it.
  std::function<std::string(const std::vector<provider::Message>& messages, int64_t count)> coveredPrefixHash;
};
// Set once at start-up by whoever links the context package (tests set their own).
void SetContextProjectionFuncs(ContextProjectionFuncs funcs);
ContextProjectionFuncs contextProjectionFuncs();

}  // namespace qm::store
