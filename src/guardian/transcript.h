// The guardian's view of the main conversation: a flat list of entries,
// rendered whole under a budget or as the delta since the last review, and
// where the guardian's cursor is kept beside a session.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "provider/message.h"

namespace qm::guardian {

struct TranscriptEntry {
  std::string Kind;  // "user", "assistant", "tool"
  std::string Text;
  bool operator==(const TranscriptEntry&) const = default;
};

// How much of the main conversation the guardian has been shown.
struct TranscriptCursor {
  int64_t HistoryVersion = 0;  // the main conversation's rewrite version
  int64_t EntryCount = 0;
  bool operator==(const TranscriptCursor&) const = default;
};

std::vector<TranscriptEntry> ExtractTranscript(const std::vector<provider::Message>& messages);

// The whole transcript within its budgets, between ">>> TRANSCRIPT START" and
// ">>> TRANSCRIPT END"; gaps in the numbering show what was left out.
std::string FormatTranscript(const std::vector<TranscriptEntry>& entries);
// The entries numbered from first, each cut to 2000 characters; "" for none.
std::string formatDelta(const std::vector<TranscriptEntry>& entries, int64_t first);

struct RenderedTranscript {
  std::vector<std::string> lines;
  std::string note;  // "Some conversation entries were omitted." or ""
};
RenderedTranscript renderTranscript(const std::vector<TranscriptEntry>& entries);

// The text cut in the middle around "<truncated>" when it is longer than
// limit (in characters, and 4 x limit in bytes); the flag tells whether it was.
std::pair<std::string, bool> truncateText(std::string_view text, int64_t limit);
// The head and tail a cut to limit keeps, whatever the text's length: what
// a review shows of arguments longer than limit characters.
std::string cutMiddle(std::string_view text, int64_t limit);

// <base>.guardian.cursor.json for <base>.jsonl or <base>; "" for "".
std::string CursorPathFor(std::string_view session_path);
// The cursor file beside a guardian transcript: ".jsonl" becomes ".cursor.json".
std::string cursorPathOfTranscript(std::string_view guardian_path);

// The first limit code points of s, then "…" when anything was cut.
std::string clipRunes(std::string_view s, size_t limit);

}  // namespace qm::guardian
