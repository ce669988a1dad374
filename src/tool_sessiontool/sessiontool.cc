/*
 * Lists saved sessions as a Markdown table and renders one of them as a bounded transcript. The
 * listing takes order and previews from the store and prints bare file names, which the reader
 * accepts back as its session argument. Reading decodes the JSON arguments, confines the resolved
 * path to the session folder, refuses a session pending cleanup, and then loads and walks the
 * messages. The tools keep nothing but the folder path between calls.
 */
#include "tool_sessiontool/sessiontool.h"

#include <ctime>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "json/decode.h"
#include "store/cleanup.h"
#include "store/listing.h"
#include "store/load.h"
#include "text/printf.h"
#include "textutil/textutil.h"

namespace qm::tool::sessiontool {

namespace {

namespace fs = std::filesystem;

constexpr int kContentLimit = 2000;
constexpr int kArgumentsLimit = 1200;
constexpr int64_t kDefaultTurns = 50;

// Trims ASCII whitespace before cutting, so padding does not use up the limit; blank text gives an
// empty string. The "..." comes on top of the limit: 2001 letters with n = 2000 give 2000 letters
// plus three dots.
std::string shorten(std::string_view s, int n) {
  const size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return "";
  const size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return textutil::TruncateGraphemes(s.substr(b, e - b + 1), n, "...");
}

std::string baseName(std::string_view p) { return fs::path(std::string(p)).filename().string(); }

// Formats in the process's local time zone. localtime_r fills the caller's struct, so concurrent
// calls share no buffer.
std::string activityStamp(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

struct readSessionArgs {
  std::string session;
  // Optional because an absent value and an explicit 0 differ: absent means the default, 0 means
  // no limit.
  std::optional<int64_t> maxTurns;
  bool showToolResults = false;
};

// A field that is missing or null keeps its default, and one of the wrong type fails the whole
// call. A null document also passes with defaults, which leaves the session empty for Execute to
// refuse. The error texts follow the wording of Go's JSON package.
Result<readSessionArgs> decodeReadSession(std::string_view args) {
  readSessionArgs a;
  auto bad = [](std::string msg) {
    return Fail(text::GoErrorf("read_session: invalid args: %w", Error::New(std::move(msg))));
  };
  auto doc = json::Decode(args);
  if (!doc) return Fail(text::GoErrorf("read_session: invalid args: %w", doc.error()));
  if (doc->is_null()) return a;
  if (!doc->is_object()) return bad("json: cannot unmarshal value into Go value of type sessiontool.readSessionArgs");
  if (const auto* v = json::FindKeyFold(*doc, "session"); v && !v->is_null()) {
    if (!v->is_string()) return bad("json: cannot unmarshal value into Go struct field .session of type string");
    a.session = v->get<std::string>();
  }
  if (const auto* v = json::FindKeyFold(*doc, "max_turns"); v && !v->is_null()) {
    // A number parsed as floating point is refused here too, not rounded.
    if (!v->is_number_integer()) return bad("json: cannot unmarshal value into Go struct field .max_turns of type int");
    a.maxTurns = v->get<int64_t>();
  }
  if (const auto* v = json::FindKeyFold(*doc, "show_tool_results"); v && !v->is_null()) {
    if (!v->is_boolean()) {
      return bad("json: cannot unmarshal value into Go struct field .show_tool_results of type bool");
    }
    a.showToolResults = v->get<bool>();
  }
  return a;
}

}  // namespace

// Drops everything up to the second dash, so dashes within the model label survive: "a-b-c-d"
// leaves "b-c-d" after the first cut and "c-d" after the second. With a single dash the text after
// it is used, so "abc-def" gives "def".
std::string modelFromPath(std::string_view path) {
  std::string name = baseName(path);
  if (name.ends_with(".jsonl")) name.resize(name.size() - 6);
  const size_t dash = name.find('-');
  if (dash == std::string::npos) return "(unknown)";
  const std::string rest = name.substr(dash + 1);
  const size_t second = rest.find('-');
  return second == std::string::npos ? rest : rest.substr(second + 1);
}

std::string ListSessionsTool::Description() const {
  return "List saved AI conversation sessions. Returns timestamp, model, turn count, preview, and file for each "
         "visible session, newest first. Uses session metadata (branch sidecar timestamps). Use read_session to view "
         "a session's conversation.";
}

std::string ListSessionsTool::Schema() const { return R"({"type":"object","properties":{}})"; }

// The arguments are ignored, so malformed ones cannot make the listing fail.
Result<std::string> ListSessionsTool::Execute(const Context&, std::string_view) {
  auto list = store::ListSessionOrder(sessionDir_);
  if (!list) return Fail(text::GoErrorf("list_sessions: %w", list.error()));
  if (list->empty()) return std::string("No sessions found.\n");
  std::string out = text::Sprintf("# Saved Sessions (%d total)\n\n", list->size());
  out += "| # | Timestamp | Model | Turns | Preview | File\n";
  out += "|---|-----------|-------|-------|-----------------|-----\n";
  int row = 0;
  for (const auto& s : *list) {
    // A session whose preview fails still gets its row, with 0 turns and an empty preview, so one
    // bad transcript does not hide the others.
    auto preview = store::SessionPreview(s.Path);
    out += text::Sprintf("| %d | %s | %s | %d | %s | `%s`\n", ++row, activityStamp(s.LastActivityAt),
                         modelFromPath(s.Path), preview ? preview->Turns : 0,
                         preview ? preview->Preview : std::string(), baseName(s.Path));
  }
  out += "\nUse `read_session` with the filename under \"File\" to view the session.\n";
  return out;
}

std::string ReadSessionTool::Description() const {
  return "Read a saved AI conversation session by file name (e.g. \"20260618-231556.000000000-gpt-4.jsonl\"). "
         "Returns a bounded, privacy-safe view: each message truncated to 2000 runes, no reasoning content, no system "
         "prompts, no tool result content (opt-in via show_tool_results). Use list_sessions to discover available "
         "sessions.";
}

std::string ReadSessionTool::Schema() const {
  return R"js({"type":"object","properties":{"session":{"type":"string","description":"Session file name (e.g. \"20260618-231556.000000000-gpt-4.jsonl\") or full path. Use list_sessions to see available sessions."},"max_turns":{"type":"integer","description":"Maximum user-assistant turns to return (default 50). 0 = no limit."},"show_tool_results":{"type":"boolean","description":"When true, include tool result content (default false). Tool results may contain secrets, command output, environment data, or private file contents."}},"required":["session"]})js";
}

Result<std::string> ReadSessionTool::Execute(const Context&, std::string_view args) {
  QM_ASSIGN_OR_RETURN(const readSessionArgs a, decodeReadSession(args));
  if (a.session.empty()) return Fail(Error::New("read_session: 'session' argument is required"));
  // A name without a slash or backslash is looked up in the session folder; anything else is taken
  // as a path of its own.
  const bool bare = a.session.find_first_of("/\\") == std::string::npos;
  const std::string dir = fs::path(sessionDir_).lexically_normal().string();
  // Normalising has to precede the prefix test below, since it folds ".." away: with folder "/s",
  // the name ".." becomes "/" and "/s/../x.jsonl" becomes "/x.jsonl", and both are then refused.
  // It works on the text alone, so the file need not exist.
  std::string p = (bare ? fs::path(sessionDir_) / a.session : fs::path(a.session)).lexically_normal().string();
  const char sep = fs::path::preferred_separator;
  // Trailing separators are cut from both sides so that the comparison sees one form; a lone root
  // separator stays.
  std::string folder = dir;
  while (folder.size() > 1 && folder.back() == sep) folder.pop_back();
  while (p.size() > 1 && p.back() == sep) p.pop_back();
  // The separator is part of the prefix, otherwise a sibling such as "/s2/x" would match the
  // folder "/s".
  if (p != folder && !p.starts_with(folder + sep)) {
    return Fail(text::GoErrorf("read_session: path %q is outside the session directory", a.session));
  }
  if (store::IsCleanupPending(p)) {
    return Fail(text::GoErrorf("read_session: session %q is pending cleanup", baseName(p)));
  }
  auto loaded = store::LoadSession(p);
  if (!loaded) return Fail(text::GoErrorf("read_session: %w", loaded.error()));
  const auto messages = (*loaded)->snapshotWithVersion().messages;
  if (messages.empty()) return std::string("Session is empty.\n");
  int64_t limit = kDefaultTurns;
  // Absent and negative values mean 50, 0 stays 0 and switches the limit off, and a positive value
  // is used as given.
  if (a.maxTurns) limit = *a.maxTurns == 0 ? 0 : *a.maxTurns < 0 ? kDefaultTurns : *a.maxTurns;

  std::string out = text::Sprintf("# Session: %s\n", baseName(p));
  int64_t turn = 0;
  // Messages of other roles, such as system, match no branch and print nothing. Reasoning stays
  // out because no branch reads it.
  for (const auto& m : messages) {
    if (m.Role == "user") {
      turn++;
      // Tested before the user message is printed, so the last allowed turn keeps its answers and
      // tool calls: with a limit of 2 the output stops at the third user message.
      if (limit > 0 && turn > limit) {
        out += "... (truncated, use max_turns to increase limit)\n";
        break;
      }
      out += text::Sprintf("## User (turn %d)\n%s\n\n", turn, shorten(m.Content, kContentLimit));
    } else if (m.Role == "assistant") {
      // An assistant message that only calls tools gets no heading of its own, just the tool call
      // list.
      if (!m.Content.empty()) {
        // An answer that comes before the first user message is labelled turn 1 instead of 0.
        out += text::Sprintf("## Assistant (turn %d)\n%s\n\n", turn == 0 ? 1 : turn, shorten(m.Content, kContentLimit));
      }
      if (!m.ToolCalls.empty()) {
        out += "### Tool Calls\n\n";
        for (const auto& c : m.ToolCalls) {
          out += text::Sprintf("- `%s(%s)`\n", c.Name, shorten(c.Arguments, kArgumentsLimit));
        }
        out += "\n";
      }
    } else if (m.Role == "tool") {
      out += text::Sprintf("### Tool Result: %s\n\n", m.Name);
      // The heading above is printed regardless, so the reader sees that a tool ran even when its
      // output is withheld.
      if (a.showToolResults && !m.Content.empty()) out += shorten(m.Content, kContentLimit) + "\n\n";
    }
  }
  return out;
}

}  // namespace qm::tool::sessiontool
