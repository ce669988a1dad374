// The least of session persistence the session-reading tools need: the
// visible transcripts of a folder by last activity, a transcript's preview,
// its clean-up marker and loading its messages.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "agent/session.h"
#include "base/error.h"

namespace qm::agent {

struct SessionOrderInfo {
  std::string Path;
  std::chrono::system_clock::time_point LastActivityAt;
};

// Plain ".jsonl" files not marked for clean-up, newest first, ties by path.
// A folder that does not exist gives an empty list.
Result<std::vector<SessionOrderInfo>> ListSessionOrder(const std::string& dir);

struct SessionPreviewInfo {
  std::string Preview;  // the first user-written message, one line, at most 80 characters
  int Turns = 0;        // user-written messages
};
Result<SessionPreviewInfo> SessionPreview(const std::string& path);

// The text without leading blanks and leading "@reference" words; the text
// itself when nothing else would remain.
std::string previewProse(std::string_view text);

bool IsCleanupPending(const std::string& path);

// The transcript's messages, one JSON message a line; a damaged line or a
// transcript over the size bounds fails.
Result<SessionPtr> LoadSession(const std::string& path);

}  // namespace qm::agent
