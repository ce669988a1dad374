/*
 * Prepares message lists for sending and for storing: it mends tool turns, strips members kept for
 * the program's own use, and moves standalone receipts onto the assistant message before them. A
 * tool turn is an assistant message with calls, followed by its run of results; Normalize walks
 * the list turn by turn and fills in names, arguments and missing results. The functions that
 * return Changed first look for work and return nullopt when there is none, so an unchanged list
 * is not copied. Strict mode fits the results to the calls, while session mode keeps the stored
 * messages and only adds to them.
 */
#include "provider/normalize.h"

#include <unordered_map>
#include <unordered_set>

#include "json/encode.h"

namespace qm::provider {

namespace {

bool IsToolTurn(const Message& m) { return !m.LocalOnly && m.Role == kRoleAssistant && !m.ToolCalls.empty(); }
// A local-only tool message is not a member, so it ends a run just as another role would.
bool IsRunMember(const Message& m) { return !m.LocalOnly && m.Role == kRoleTool; }

// End (exclusive) of the run of results after the tool turn at i.
size_t RunEnd(const Messages& msgs, size_t i) {
  // With no results the run is empty and its end is i + 1; a turn at 2 with results at 3 and 4
  // ends at 5.
  size_t j = i + 1;
  while (j < msgs.size() && IsRunMember(msgs[j])) ++j;
  return j;
}

bool BrokenArguments(const ToolCall& c) { return !c.Arguments.empty() && !json::Valid(c.Arguments); }

// Matching by ID works only if no ID is empty or repeated; otherwise the callers below match by
// position.
bool DistinctIDs(const std::vector<ToolCall>& calls) {
  std::unordered_set<std::string_view> seen;
  for (const auto& c : calls) {
    if (c.ID.empty() || !seen.insert(c.ID).second) return false;
  }
  return true;
}

Message Placeholder(const ToolCall& c) {
  Message m;
  m.Role = std::string(kRoleTool);
  m.ToolCallID = c.ID;
  m.Name = c.Name;
  m.Content = std::string(kInterruptedToolResult);
  return m;
}

bool WellFormedTurn(const Messages& msgs, size_t i, size_t end) {
  const auto& calls = msgs[i].ToolCalls;
  // RunEnd is at least i + 1, so this count of results cannot wrap below zero.
  if (end - i - 1 != calls.size()) return false;
  for (size_t k = 0; k < calls.size(); ++k) {
    const ToolCall& c = calls[k];
    // The k-th result must answer the k-th call; right results in another order are not well
    // formed.
    const Message& r = msgs[i + 1 + k];
    if (c.Name.empty() || r.ToolCallID != c.ID || r.Name != c.Name || BrokenArguments(c)) return false;
  }
  return true;
}

// tryNormalizeFastPath: nothing to change.
bool FastPath(const Messages& msgs, bool strict) {
  for (size_t i = 0; i < msgs.size();) {
    const Message& m = msgs[i];
    if (IsToolTurn(m)) {
      size_t end = RunEnd(msgs, i);
      if (!WellFormedTurn(msgs, i, end)) return false;
      i = end;
      continue;
    }
    if (strict && (m.LocalOnly || m.Role == kRoleTool)) return false;  // local-only, or an orphan result
    ++i;
  }
  return true;
}

// Takes missing names from the results in [begin, end). This has to come before the results are
// paired, which copies the calls' names onto them.
std::vector<ToolCall> BackfillToolCallNames(const std::vector<ToolCall>& calls, const Messages& msgs, size_t begin,
                                            size_t end) {
  bool all_named = true;
  for (const auto& c : calls) all_named = all_named && !c.Name.empty();
  if (all_named) return calls;
  std::vector<ToolCall> out = calls;
  if (DistinctIDs(calls)) {
    std::unordered_map<std::string_view, std::string_view> names;
    for (size_t j = begin; j < end; ++j) {
      // For results sharing an ID, the last one with a name wins.
      if (!msgs[j].Name.empty()) names[msgs[j].ToolCallID] = msgs[j].Name;
    }
    for (auto& c : out) {
      if (!c.Name.empty()) continue;
      if (auto it = names.find(c.ID); it != names.end()) c.Name = std::string(it->second);
    }
  } else {
    for (size_t k = 0; k < out.size(); ++k) {
      if (out[k].Name.empty() && begin + k < end) out[k].Name = msgs[begin + k].Name;
    }
  }
  return out;
}

void RepairToolCallArgs(std::vector<ToolCall>& calls) {
  for (auto& c : calls) {
    if (BrokenArguments(c)) c.Arguments = closeTruncatedJSON(c.Arguments);
  }
}

// Writes exactly one result per call, in call order. For calls a, b and results b, x it writes a
// placeholder for a, then b; x is dropped. Of several results with one ID, the last is used.
void PairToolResults(const std::vector<ToolCall>& calls, const Messages& msgs, size_t begin, size_t end,
                     Messages& out) {
  if (DistinctIDs(calls)) {
    std::unordered_map<std::string_view, size_t> by_id;
    for (size_t j = begin; j < end; ++j) by_id[msgs[j].ToolCallID] = j;
    for (const auto& c : calls) {
      auto it = by_id.find(c.ID);
      if (it == by_id.end()) {
        out.push_back(Placeholder(c));
        continue;
      }
      Message r = msgs[it->second];
      r.Name = c.Name;
      out.push_back(std::move(r));
    }
    return;
  }
  for (size_t k = 0; k < calls.size(); ++k) {
    if (begin + k >= end) {
      out.push_back(Placeholder(calls[k]));
      continue;
    }
    Message r = msgs[begin + k];
    r.ToolCallID = calls[k].ID;
    r.Name = calls[k].Name;
    out.push_back(std::move(r));
  }
}

// Keeps the results as stored, in their order, and adds placeholders at the end for calls without
// one.
void SessionToolResults(const std::vector<ToolCall>& calls, const Messages& msgs, size_t begin, size_t end,
                        Messages& out) {
  for (size_t j = begin; j < end; ++j) out.push_back(msgs[j]);
  if (DistinctIDs(calls)) {
    std::unordered_set<std::string_view> answered;
    for (size_t j = begin; j < end; ++j) answered.insert(msgs[j].ToolCallID);
    for (const auto& c : calls) {
      if (!answered.contains(c.ID)) out.push_back(Placeholder(c));
    }
    return;
  }
  // By position, the first end - begin calls count as answered: three calls and one result give
  // two placeholders. With more results than calls the loop does not run.
  for (size_t k = end - begin; k < calls.size(); ++k) out.push_back(Placeholder(calls[k]));
}

Changed Normalize(const Messages& msgs, bool strict) {
  if (FastPath(msgs, strict)) return std::nullopt;
  Messages out;
  out.reserve(msgs.size() + 4);
  for (size_t i = 0; i < msgs.size();) {
    const Message& m = msgs[i];
    if (IsToolTurn(m)) {
      size_t end = RunEnd(msgs, i);
      std::vector<ToolCall> calls = BackfillToolCallNames(m.ToolCalls, msgs, i + 1, end);
      RepairToolCallArgs(calls);
      Message assistant = m;
      // A copy, because the pairing below still needs the mended calls.
      assistant.ToolCalls = calls;
      out.push_back(std::move(assistant));
      if (strict) {
        PairToolResults(calls, msgs, i + 1, end, out);
      } else {
        SessionToolResults(calls, msgs, i + 1, end, out);
      }
      i = end;
      continue;
    }
    // Results that follow a tool turn were passed over by i = end, so a tool message met here
    // belongs to no turn.
    if (strict && (m.LocalOnly || m.Role == kRoleTool)) {
      ++i;
      continue;
    }
    out.push_back(m);
    ++i;
  }
  return out;
}

// Must name whatever ProjectMessages strips or replaces, or a list needing only that change would
// be returned as unchanged.
bool NeedsProjection(const Message& m, bool keep_execution) {
  return m.LocalOnly || !m.RawContent.empty() || !m.ProviderContent.empty() || m.DecisionReceipt ||
         !m.DecisionReceipts.empty() || (!keep_execution && m.ToolExecution);
}

Changed ProjectMessages(const Messages& msgs, bool keep_execution) {
  bool any = false;
  for (const auto& m : msgs) {
    if (NeedsProjection(m, keep_execution)) {
      any = true;
      break;
    }
  }
  if (!any) return std::nullopt;
  Messages out;
  out.reserve(msgs.size());
  for (const auto& m : msgs) {
    if (m.LocalOnly) continue;
    Message c = m;
    if (!c.ProviderContent.empty()) {
      c.Content = std::move(c.ProviderContent);
      // A moved-from string has no specified contents, so it is emptied explicitly.
      c.ProviderContent.clear();
    }
    c.RawContent.clear();
    c.DecisionReceipt.reset();
    c.DecisionReceipts.clear();
    if (!keep_execution) c.ToolExecution.reset();
    out.push_back(std::move(c));
  }
  return out;
}

bool IsStandaloneReceipt(const Message& m) { return m.LocalOnly && m.DecisionReceipt.has_value(); }

// attachStandaloneDecisionReceipts.
Changed AttachStandaloneDecisionReceipts(const Messages& msgs) {
  // First pass: does any receipt belong to an assistant message?
  bool any = false;
  {
    bool have_assistant = false;
    for (const auto& m : msgs) {
      if (IsStandaloneReceipt(m)) {
        if (have_assistant) {
          any = true;
          break;
        }
      } else if (!m.LocalOnly && m.Role == kRoleAssistant) {
        have_assistant = true;
      } else if (!m.LocalOnly && m.Role == kRoleUser) {
        // A user message ends the reach of the assistant before it; a receipt after it has no
        // owner and stays in place.
        have_assistant = false;
      }
    }
  }
  if (!any) return std::nullopt;
  Messages out;
  out.reserve(msgs.size());
  constexpr size_t kNoOwner = static_cast<size_t>(-1);
  size_t owner = kNoOwner;  // index in out
  for (const auto& m : msgs) {
    if (IsStandaloneReceipt(m) && owner != kNoOwner) {
      // The receipt's own message is not copied to out, so the list gets shorter.
      out[owner].DecisionReceipts.push_back(m.DecisionReceipt);
      continue;
    }
    if (!m.LocalOnly && m.Role == kRoleAssistant) {
      // Taken before the push below, so it is the index this message is about to get.
      owner = out.size();
    } else if (!m.LocalOnly && m.Role == kRoleUser) {
      owner = kNoOwner;
    }
    out.push_back(m);
  }
  return out;
}

// Neither a receipt to attach nor a tool turn to mend, told in one walk over
// the list (a long session's list is mostly out of cache, so each walk costs).
bool SessionFastPath(const Messages& msgs) {
  // Has to agree with the first pass of AttachStandaloneDecisionReceipts and with FastPath in
  // session mode, whose work it does in one walk.
  bool have_assistant = false;
  for (size_t i = 0; i < msgs.size(); ++i) {
    const Message& m = msgs[i];
    if (IsStandaloneReceipt(m)) {
      if (have_assistant) return false;
    } else if (!m.LocalOnly && m.Role == kRoleAssistant) {
      have_assistant = true;
      if (!m.ToolCalls.empty() && !WellFormedTurn(msgs, i, RunEnd(msgs, i))) return false;
    } else if (!m.LocalOnly && m.Role == kRoleUser) {
      have_assistant = false;
    }
  }
  return true;
}

}  // namespace

Changed ModelMessages(const Messages& messages) { return ProjectMessages(messages, false); }
Changed ProjectionMessages(const Messages& messages) { return ProjectMessages(messages, true); }
Changed NormalizeMessages(const Messages& messages) { return Normalize(messages, true); }

// Receipts, raw content and tool execution do not count here, though ModelMessages strips them.
bool SentAsStored(const Messages& messages) {
  for (const auto& m : messages) {
    if (m.LocalOnly || !m.ProviderContent.empty()) return false;
  }
  return true;
}

Changed NormalizeSessionMessages(const Messages& messages) {
  if (SessionFastPath(messages)) return std::nullopt;
  // Receipts go first because a local-only message splits a run. With calls a, b followed by
  // result a, a receipt and result b, moving the receipt puts both results side by side; otherwise
  // b would seem unanswered.
  Changed attached = AttachStandaloneDecisionReceipts(messages);
  const Messages& in = Normalized(attached, messages);
  Changed normalized = Normalize(in, false);
  if (normalized) return normalized;
  // Reached when the tool turns needed no mending, so moved receipts are the only change.
  return attached;
}

// Closes what was left open: {"a":[1, becomes {"a":[1]}, and {"a": becomes {"a":null}. Text that
// is still not JSON, such as a key cut short, becomes {}.
std::string closeTruncatedJSON(std::string_view text) {
  bool in_string = false;
  bool escape = false;
  // The closers still owed, innermost last, which is why they are appended in reverse.
  std::string stack;
  for (char c : text) {
    if (in_string) {
      if (escape) {
        escape = false;
      } else if (c == '\\') {
        escape = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '{': stack.push_back('}'); break;
      case '[': stack.push_back(']'); break;
      case '}':
      case ']':
        // The kind of bracket is not compared; a mismatch is left to the validity check at the
        // end.
        if (!stack.empty()) stack.pop_back();
        break;
      default: break;
    }
  }
  std::string s(text);
  // A lone backslash at the end would escape the quote added next and leave the string open.
  if (escape) s.pop_back();
  if (in_string) s.push_back('"');
  size_t end = s.find_last_not_of(" \t\r\n");
  std::string_view trimmed = end == std::string::npos ? std::string_view() : std::string_view(s).substr(0, end + 1);
  std::string out;
  // Tested after the string is closed, so a comma inside a cut string is followed by its quote and
  // is kept.
  if (trimmed.ends_with(',')) {
    out = std::string(trimmed.substr(0, trimmed.size() - 1));
  } else if (trimmed.ends_with(':')) {
    out = std::string(trimmed) + "null";
  } else {
    out = std::move(s);
  }
  out.append(stack.rbegin(), stack.rend());
  return json::Valid(out) ? out : std::string("{}");
}

}  // namespace qm::provider
