// The listings of a session folder: the branches of a conversation (which
// read every transcript), the sessions by last activity and the session list
// (which read only folder entries and metadata sidecars), the preview and
// turn count of a conversation, and the name of a new transcript.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "provider/message.h"
#include "store/meta.h"
#include "text/rfc3339.h"

namespace qm::store {

struct BranchInfo : BranchMeta {
  std::string Path;
  Time ModTime = text::kZeroTime;
  std::string Preview;
  int64_t Turns = 0;
};

struct SessionOrderInfo {
  std::string Path;
  Time CreatedAt = text::kZeroTime;
  Time LastActivityAt = text::kZeroTime;
  Time ModTime = text::kZeroTime;
  std::string Scope;
  std::string WorkspaceRoot;
  std::string TopicID;
  std::string TopicTitle;
  std::string CustomTitle;
  bool Recovered = false;
  std::string RecoveryReason;
  std::string RecoveryDigest;
  std::string ParentID;
  std::string RecoveryRootID;
  int64_t Turns = 0;
  std::string Preview;
  int64_t SchemaVersion = 0;
  int64_t Revision = 0;
  std::string ContentDigest;
};

struct SessionInfo {
  std::string Path;
  Time CreatedAt = text::kZeroTime;
  Time LastActivityAt = text::kZeroTime;
  Time ModTime = text::kZeroTime;
  std::string Preview;
  int64_t Turns = 0;
  bool CountsKnown = false;
  std::string Scope;
  std::string WorkspaceRoot;
  std::string TopicID;
  std::string TopicTitle;
  std::string CustomTitle;
  bool Recovered = false;
  std::string RecoveryReason;
  std::string RecoveryDigest;
  std::string ParentID;
  std::string RecoveryRootID;
};

// A missing folder lists as empty.
Result<std::vector<BranchInfo>> ListBranches(std::string_view dir);
Result<std::vector<SessionOrderInfo>> ListSessionOrder(std::string_view dir);
Result<std::vector<SessionInfo>> ListSessions(std::string_view dir);

struct SessionPreviewInfo {
  std::string Preview;
  int64_t Turns = 0;
};
// The first user-authored turn's prose (at most 80 characters) and the number of such turns.
SessionPreviewInfo SessionPreviewFromMessages(const std::vector<provider::Message>& messages);
// The same continued over messages from `from` on, given the answer for the ones before.
SessionPreviewInfo sessionPreviewContinued(const std::vector<provider::Message>& messages, size_t from,
                                           SessionPreviewInfo before);
// The preview of the stored session (event log when usable, else the transcript).
Result<SessionPreviewInfo> SessionPreview(std::string_view session_path);
// The text without leading blanks and leading "@reference" words; the text
// itself when nothing else would remain.
std::string previewProse(std::string_view text);

// "<UTC stamp>-<label or session>.jsonl" in dir; nothing is created.
std::string NewSessionPath(std::string_view dir, std::string_view label);

}  // namespace qm::store
