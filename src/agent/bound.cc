// The one gate every tool result passes before the model sees it: a result
// over 32768 bytes is spilled whole to a private file and replaced by a
// pointer, windowed when its tool pages its own output, or cut to a head and
// a tail when it cannot be spilled.
#include <fmt/format.h>

#include <filesystem>

#include "agent/agent.h"
#include "agent/execute_internal.h"
#include "fileutil/osfile.h"
#include "path/path.h"
#include "platform/host.h"
#include "platform/privatedir.h"
#include "platform/userdirs.h"
#include "store/paths.h"
#include "store/subagents.h"
#include "text/strings.h"

namespace qm::agent {

namespace {

constexpr size_t kSpillNameMax = 96;
// Bytes held back from the limit for the window's closing marker. The marker takes 101, and the
// other 8 cover the up to three bytes a cut may move forward to finish a UTF-8 character.
constexpr int64_t kWindowReserve = 109;
constexpr int64_t kFailedTailMin = 10922;
constexpr int64_t kFailedKeepMax = 32256;
constexpr int kSpillNameAttempts = 1000;

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Counts line feeds plus one, so the empty rest after a final line feed is a line too: 400 full
// lines give 401.
int64_t lineCount(std::string_view s) { return static_cast<int64_t>(std::count(s.begin(), s.end(), '\n')) + 1; }

std::string spillInstructions(std::string_view path, std::string_view output, std::string_view tool_name) {
  std::string_view name = text::TrimSpace(tool_name);
  return fmt::format(
      "[{} output kept out of context: {} lines, {}]\nFull output: {}\nRead a window of it with read_file "
      "(offset/limit), or search it with grep. It is not in this conversation.\n",
      name.empty() ? "tool" : name, lineCount(output), humanBytes(static_cast<int64_t>(output.size())), path);
}

// The name with "-<n>" before ".txt" for the n-th attempt (n from 2).
std::string numberedName(const std::string& name, int n) {
  if (n < 2) return name;
  // The last four bytes are taken off unread, so the name must end in ".txt": c1.txt with n 2
  // becomes c1-2.txt.
  std::string stem = name.substr(0, name.size() - 4);
  return fmt::format("{}-{}.txt", stem, n);
}

// Writes data to a new file under a name no other file holds: the data goes
// to a private temporary file first and is then linked under the first free
// name, so a reader never sees half a file and nothing is written through a
// link planted at the name.
std::optional<std::string> publishSpill(const std::string& dir, const std::string& name, std::string_view data) {
  auto tmp = fileutil::osfile::CreateTemp(dir, ".spill-", ".tmp");
  if (!tmp) return std::nullopt;
  std::string tmpPath = tmp->Path();
  // The chain stops at the first failure, so a short or unsynced file is not linked under its
  // final name.
  bool written = tmp->WriteAll(data).has_value() && tmp->Sync().has_value() && tmp->Close().has_value();
  std::optional<std::string> out;
  if (written) {
    for (int n = 1; n <= kSpillNameAttempts; ++n) {
      std::string target = (std::filesystem::path(dir) / numberedName(name, n)).string();
      // Linking fails when the target name exists, even as a symbolic link, so testing for a free
      // name and taking it are one step.
      if (fileutil::osfile::Link(tmpPath, target)) {
        out = target;
        break;
      }
      // A dangling link also occupies the name, but exists() follows links and reports it absent,
      // hence the separate is_symlink test. When neither holds, the failure has another cause and
      // the loop gives up.
      std::error_code ec;
      // Only a taken name is worth another try.
      if (!std::filesystem::is_symlink(target, ec) && !std::filesystem::exists(target, ec)) break;
    }
  }
  (void)fileutil::osfile::Remove(tmpPath);
  if (out) (void)fileutil::osfile::SyncDir(dir);
  return out;
}

}  // namespace

std::string humanBytes(int64_t n) {
  if (n >= 1048576) return fmt::format("{:.1f} MB", static_cast<double>(n) / 1048576.0);
  if (n < 1024) return fmt::format("{} B", n);
  return fmt::format("{:.0f} KB", static_cast<double>(n) / 1024.0);
}

// Takes whole lines from the start while they fit; a last line without a line feed is taken only
// when the entire text fits. With "ab\ncd\n" and limit 4, the first line ends at 3 and the second
// at 6, so the result is "ab". A first line over the limit gives an empty string.
std::string headWithin(std::string_view text, size_t limit) {
  size_t end = 0;
  while (true) {
    size_t nl = text.find('\n', end);
    if (nl == std::string_view::npos) {
      if (text.size() <= limit) end = text.size();
      break;
    }
    if (nl + 1 > limit) break;
    end = nl + 1;
  }
  std::string_view head = text.substr(0, end);
  while (!head.empty() && head.back() == '\n') head.remove_suffix(1);
  return std::string(head);
}

// The preview may be no longer than the instructions, so the pointer stays near twice their size
// however large the output is.
std::string spillPointer(std::string_view path, std::string_view output, std::string_view tool_name) {
  std::string instructions = spillInstructions(path, output, tool_name);
  std::string head = headWithin(output, instructions.size());
  if (head.empty()) return instructions;
  return instructions + "\nOpening lines:\n" + head + "\n";
}

// Builds a single path component from the call id, or from the tool name when the id is blank.
// Each character other than an ASCII letter, digit, dash or underscore becomes one dash,
// multi-byte ones included: "call/é x" gives "call---x.txt".
std::string spillFileName(std::string_view tool_name, std::string_view call_id) {
  std::string_view base = text::TrimSpace(call_id);
  if (base.empty()) base = text::TrimSpace(tool_name);
  if (base.empty()) base = "output";
  std::string name;
  for (size_t i = 0; i < base.size();) {
    unsigned char c = static_cast<unsigned char>(base[i]);
    size_t len = 1;
    if (c >= 0x80) {
      while (i + len < base.size() && continuation(base[i + len])) ++len;
    }
    if (c < 0x80 && (std::isalnum(c) || c == '-' || c == '_')) {
      name.push_back(static_cast<char>(c));
    } else {
      name.push_back('-');
    }
    i += len;
  }
  size_t first = name.find_first_not_of('-');
  if (first == std::string::npos) {
    name.clear();
  } else {
    name = name.substr(first, name.find_last_not_of('-') - first + 1);
  }
  if (name.empty()) name = "output";
  // The name is pure ASCII by now, so cutting at 96 bytes cannot split a character. The extension
  // comes on top.
  if (name.size() > kSpillNameMax) name.resize(kSpillNameMax);
  return name + ".txt";
}

std::string windowToolOutput(std::string_view text, int64_t limit) {
  const int64_t cut = limit - kWindowReserve;
  if (cut <= 0 || static_cast<int64_t>(text.size()) <= cut) return std::string(text);
  size_t end = std::string_view::npos;
  if (limit - kWindowReserve - 1 >= 0) {
    size_t nl = text.rfind('\n', static_cast<size_t>(limit - kWindowReserve - 1));
    // A line feed at index 0 is passed over, since ending there would leave an empty window.
    if (nl != std::string_view::npos && nl > 0) end = nl;
  }
  if (end == std::string_view::npos) {
    // Without a usable line feed the cut falls at the byte limit, then moves forward past
    // continuation bytes so the last character stays whole.
    end = static_cast<size_t>(cut);
    while (end < text.size() && continuation(text[end])) ++end;
  }
  return std::string(text.substr(0, end)) +
         "\n…[window ends here to fit one result — nothing was discarded; read on from where this stops]…\n";
}

bool sameDir(std::string_view a, std::string_view b) {
  auto style = platform::HostPathStyle();
  return path::ComparisonKey(path::Clean(a, style), style) == path::ComparisonKey(path::Clean(b, style), style);
}

std::string scratchOutputsDir() { return store::ScratchOutputsDir(); }

std::string ToolExecutor::archiveOutputsDir() const {
  if (settings_.ArchiveDir.empty()) return "";
  return (std::filesystem::path(settings_.ArchiveDir) / "outputs").string();
}

// The session's own folder comes first, then the archive's, and the scratch folder only when
// neither is set.
std::string ToolExecutor::spillDir() const {
  std::string session = host_.sessionPath();
  if (!session.empty()) return store::SessionOutputsDir(session);
  std::string archive = archiveOutputsDir();
  if (!archive.empty()) return archive;
  return scratchOutputsDir();
}

bool ToolExecutor::toolIsPaged(std::string_view tool_name) const {
  const auto& tools = settings_.Tools;
  auto t = tools ? tools->Get(tool_name) : nullptr;
  auto* p = tool::Capability<tool::PagedTool>(t);
  return p && p->Paged();
}

// Tells whether the call targets a spilled file or the spill folder. Such a result is windowed,
// because spilling it would write a second copy and hand back another pointer.
bool ToolExecutor::readsSpilledOutput(std::string_view tool_name, std::string_view args) const {
  const auto& tools = settings_.Tools;
  auto t = tools ? tools->Get(tool_name) : nullptr;
  auto* r = tool::Capability<tool::ReadTargeter>(t);
  if (!r) return false;
  std::string target = r->ReadTarget(args);
  if (target.empty()) return false;
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(target, ec);
  if (ec) return false;
  std::string self = abs.lexically_normal().string();
  std::string parent = abs.lexically_normal().parent_path().string();
  // Only the folder itself and entries directly in it match, not deeper paths. The archive folder
  // is compared too, since spillDir() names the session's folder when there is one.
  for (const std::string& dir : {spillDir(), archiveOutputsDir()}) {
    if (dir.empty()) continue;
    if (sameDir(parent, dir) || sameDir(self, dir)) return true;
  }
  return false;
}

std::optional<std::pair<std::string, std::string>> ToolExecutor::spillToolOutput(std::string_view output,
                                                                                 std::string_view tool_name,
                                                                                 std::string_view call_id) {
  std::string dir = spillDir();
  if (dir.empty()) return std::nullopt;
  std::string name = spillFileName(tool_name, call_id);
  std::string path = (std::filesystem::path(dir) / name).string();
  std::string pointer = spillPointer(path, output, tool_name);
  if (static_cast<int64_t>(output.size()) <= kToolResultLimit) return std::nullopt;
  // The pointer must be at most half the output. The subtraction is unsigned and wraps when the
  // pointer is the longer one, which the second test catches.
  if (output.size() - pointer.size() < pointer.size() || output.size() < pointer.size()) return std::nullopt;
  if (!platform::EnsurePrivateDir(dir)) return std::nullopt;
  auto published = publishSpill(dir, name, output);
  if (!published) return std::nullopt;
  // The pointer quotes the path, so it is rebuilt when a taken name pushed the file to a numbered
  // one.
  if (*published != path) pointer = spillPointer(*published, output, tool_name);
  return std::make_pair(std::move(pointer), std::move(*published));
}

// Tries the outcomes in order: spill, pass unchanged, window, cut. Lines and Bytes describe the
// original output. KeptBytes is the size of the returned text, except for a spill, where it is 0
// although a pointer is returned. The last tuple member is filled only by a cut.
std::tuple<std::string, event::OutputBound, std::string> ToolExecutor::boundToolOutput(
    std::string_view output, std::string_view tool_name, std::string_view call_id, std::string_view args, bool failed) {
  event::OutputBound b;
  b.Lines = lineCount(output);
  b.Bytes = static_cast<int64_t>(output.size());
  const bool maySpill = !toolIsPaged(tool_name) && !readsSpilledOutput(tool_name, args);
  if (maySpill) {
    if (auto spilled = spillToolOutput(output, tool_name, call_id)) {
      b.Kind = event::BoundKind::kSpilled;
      b.KeptBytes = 0;
      b.Path = spilled->second;
      return {std::move(spilled->first), b, ""};
    }
  }
  if (b.Bytes <= kToolResultLimit) {
    b.Kind = event::BoundKind::kNone;
    b.KeptBytes = b.Bytes;
    return {std::string(output), b, ""};
  }
  if (!maySpill) {
    std::string text = windowToolOutput(output, kToolResultLimit);
    b.Kind = event::BoundKind::kWindowed;
    b.KeptBytes = static_cast<int64_t>(text.size());
    return {std::move(text), b, ""};
  }
  tool::SnipHint hint = host_.snipStrategyFor(tool_name);
  // A failed result gets a longer tail at the head's cost. A hint of head 30000 and tail 5000
  // becomes tail 10922 and head 32256 - 10922 = 21334.
  if (failed) {
    hint.TailChars = std::max(hint.TailChars, kFailedTailMin);
    if (hint.HeadChars + hint.TailChars > kFailedKeepMax) hint.HeadChars = kFailedKeepMax - hint.TailChars;
  }
  auto [text, note] = truncateToolOutputFor(output, tool_name, call_id, kToolResultLimit, hint);
  b.Kind = event::BoundKind::kTruncated;
  b.KeptBytes = static_cast<int64_t>(text.size());
  return {std::move(text), b, std::move(note)};
}

// The answer receives the bounded text while the event carries the chunk's full text. A chunk with
// no tool call adds its text and emits nothing.
void ToolExecutor::absorbProviderRunCall(std::string& answer, event::Sink& sink, std::string_view attempt_id,
                                         const provider::Chunk& chunk) {
  std::string name, id, args;
  if (chunk.ToolCall) {
    name = chunk.ToolCall->Name;
    id = chunk.ToolCall->ID;
    args = chunk.ToolCall->Arguments;
  }
  auto [text, bound, note] = boundToolOutput(chunk.Text, name, id, args, false);
  answer += text;
  if (!chunk.ToolCall) return;
  event::Event e;
  e.Kind = event::Kind::kToolResult;
  e.Tool.ID = id;
  e.Tool.Name = name;
  e.Tool.Args = args;
  e.Tool.Output = chunk.Text;
  e.Tool.ReadOnly = true;
  e.Tool.AttemptID = std::string(attempt_id);
  sink.Emit(std::move(e));
}

}  // namespace qm::agent
