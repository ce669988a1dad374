#include "config/render/write.h"

#include <cerrno>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "config/config_paths.h"
#include "config/decode.h"
#include "config/edit_load.h"
#include "config/edit_lock.h"
#include "config/file_write.h"
#include "config/last_known_good.h"
#include "config/load.h"
#include "config/render/render.h"
#include "config/render/render_internal.h"
#include "config/render/user_file_edit.h"
#include "config/schema.h"
#include "config/toml_assignment.h"
#include "config/well_known.h"
#include "fileutil/atomic.h"
#include "fileutil/encoding/encoding.h"
#include "fileutil/osfile.h"
#include "path/path.h"
#include "platform/host.h"
#include "platform/oserror.h"
#include "platform/pathstat.h"
#include "text/quote.h"
#include "text/strings.h"

namespace qm::config {
namespace {

using Lines = std::vector<tomlLineSpan>;

unsigned modeFor(std::string_view path) { return isUserConfigPath(path) ? 0600 : 0644; }

std::string withBreak(std::string_view s) { return std::string(tomlTrimBreaks(s)) + "\n"; }

bool isComment(std::string_view line) { return text::TrimSpace(line).starts_with("#"); }

// One key of a section as text: the key line and its value's further lines.
struct keyLines {
  std::string key;
  std::string text;
};

// The key lines of a section's body (lines after its header), in order.
std::vector<keyLines> keysOf(std::string_view content) {
  std::vector<keyLines> out;
  const Lines lines = tomlLineSpans(content);
  const std::vector<bool> mask = tomlStructuralLineMask(lines);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!mask[i] || tomlEditSectionHeader(lines[i].text).isHeader) continue;
    TOMLKeyValue kv = tomlKeyValue(lines[i].text);
    if (!kv.ok) continue;
    const size_t last = tomlValueEndSpan(lines, i);
    out.push_back({kv.key, std::string(content.substr(lines[i].start, lines[last].end - lines[i].start))});
    i = last;
  }
  return out;
}

const keyLines* findKey(const std::vector<keyLines>& keys, std::string_view key) {
  for (const keyLines& k : keys) {
    if (k.key == key) return &k;
  }
  return nullptr;
}

// The comments a replaced key carries over: a one-line value's trailing
// comment (after the new value), or every comment inside a multi-line value
// (above it).
std::string replacementKeeping(const Lines& lines, size_t first, size_t last, std::string_view newText) {
  if (last > first) {
    std::string out;
    for (const std::string& c : tomlCommentsInSpans(lines, first, last)) out += c + "\n";
    return out + withBreak(newText);
  }
  const std::string comment = tomlInlineComment(lines[first].text);
  if (comment.empty()) return withBreak(newText);
  if (tomlTrimBreaks(newText).find('\n') != std::string_view::npos) return comment + "\n" + withBreak(newText);
  return std::string(tomlTrimBreaks(newText)) + " " + comment + "\n";
}

// Rebuilding a text from its lines with some spans replaced or text
// inserted in front of a line.
struct lineEdit {
  size_t first = 0;  // first line replaced, or the line the text goes before
  size_t last = 0;   // last line replaced (inclusive)
  std::string text;
  bool insert = false;
};

lineEdit insertBefore(size_t line, std::string text) { return {line, line, std::move(text), true}; }

std::string applyEdits(std::string_view text, const Lines& lines, std::vector<lineEdit> edits) {
  std::stable_sort(edits.begin(), edits.end(), [](const lineEdit& a, const lineEdit& b) { return a.first < b.first; });
  std::string out;
  size_t pos = 0;
  for (const lineEdit& e : edits) {
    const size_t start = e.first < lines.size() ? lines[e.first].start : text.size();
    if (start < pos) continue;  // overlapping edits never arise; keep the first
    out += text.substr(pos, start - pos);
    if (!out.empty() && !out.ends_with("\n") && !e.text.empty()) out += "\n";
    std::string piece = e.text;
    const size_t next = e.insert ? start : (e.last < lines.size() ? lines[e.last].end : text.size());
    // A replaced last line without its break keeps the text ending so.
    if (!e.insert && next == text.size() && !text.ends_with("\n") && piece.ends_with("\n")) piece.pop_back();
    out += piece;
    pos = next;
  }
  out += text.substr(pos);
  return out;
}

// The structural header lines of a text.
std::optional<size_t> firstHeader(const Lines& lines, const std::vector<bool>& mask, std::string_view name,
                                  bool array) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!mask[i]) continue;
    TOMLHeader h = tomlEditSectionHeader(lines[i].text);
    if (h.isHeader && h.name == name && h.isArray == array) return i;
  }
  return std::nullopt;
}

size_t nextStructuralHeader(const Lines& lines, const std::vector<bool>& mask, size_t from) {
  for (size_t i = from; i < lines.size(); ++i) {
    if (mask[i] && tomlEditSectionHeader(lines[i].text).isHeader) return i;
  }
  return lines.size();
}

bool subTableOf(std::string_view name, std::string_view parent) {
  return name.size() > parent.size() && name.starts_with(parent) && name[parent.size()] == '.';
}

// The runs of an array of tables: each from a [[name]] header over further
// [[name]] entries and name.x sub-tables, to the first other header.
std::vector<std::pair<size_t, size_t>> arrayRuns(const Lines& lines, const std::vector<bool>& mask,
                                                 std::string_view name) {
  std::vector<std::pair<size_t, size_t>> runs;
  size_t i = 0;
  while (i < lines.size()) {
    TOMLHeader h = mask[i] ? tomlEditSectionHeader(lines[i].text) : TOMLHeader{};
    if (!(h.isHeader && h.isArray && h.name == name)) {
      ++i;
      continue;
    }
    size_t end = i + 1;
    for (; end < lines.size(); ++end) {
      if (!mask[end]) continue;
      TOMLHeader n = tomlEditSectionHeader(lines[end].text);
      if (!n.isHeader) continue;
      if ((n.isArray && n.name == name) || subTableOf(n.name, name)) continue;
      break;
    }
    runs.push_back({i, end});  // end exclusive
    i = end;
  }
  return runs;
}

// The line after which a key is added to the section whose header is at
// header: its last key line (value included), else the header.
size_t lastKeyLineOf(const Lines& lines, const std::vector<bool>& mask, size_t header, size_t close) {
  size_t after = header;
  for (size_t i = header + 1; i < close; ++i) {
    if (!mask[i] || !tomlKeyValue(lines[i].text).ok) continue;
    after = tomlValueEndSpan(lines, i);
    i = after;
  }
  return after;
}

std::string unquoted(std::string_view value) {
  std::string_view v = text::TrimSpace(value);
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    return std::string(v.substr(1, v.size() - 2));
  }
  return std::string(v);
}

// Where a header sits in the schema: a record whose keys are known, a map
// whose keys are all entries, or nothing the program reads.
struct schemaPlace {
  const schema::Record* record = nullptr;
  bool anyKey = false;
  bool known() const { return record != nullptr || anyKey; }
  bool knows(std::string_view key) const { return anyKey || (record && record->Find(key) != nullptr); }
};

schemaPlace placeOfPath(const std::vector<std::string>& parts) {
  schemaPlace at{&schema::ConfigRecord(), false};
  for (size_t i = 0; i < parts.size(); ++i) {
    if (at.anyKey) return at;
    const schema::Field* f = at.record->Find(parts[i]);
    if (f == nullptr) return {};
    switch (f->kind) {
      case schema::Kind::Table:
      case schema::Kind::OptTable:
      case schema::Kind::TableList: at.record = f->sub(); break;
      case schema::Kind::TableMap:
        if (i + 1 == parts.size()) return {nullptr, true};
        ++i;  // the entry's name
        at.record = f->sub();
        break;
      default: return {nullptr, true};
    }
  }
  return at;
}

// A header's name as written; quoted parts may hold dots.
schemaPlace placeOf(std::string_view name) {
  if (name.empty()) return placeOfPath({});
  auto parts = tomlHeaderPath(name);
  return parts ? placeOfPath(*parts) : schemaPlace{};
}

// ---- the delta's sections ----

struct section {
  std::string name;
  std::string content;  // header line and body, each line with its break
  bool isArray = false;
};

struct deltaParts {
  std::vector<keyLines> top;
  std::vector<section> sections;
};

// An array section takes in its further entries and sub-tables, so one
// [[name]] block stays one section however the entries are laid out.
deltaParts splitDelta(std::string_view delta) {
  deltaParts out;
  const Lines lines = tomlLineSpans(delta);
  const std::vector<bool> mask = tomlStructuralLineMask(lines);
  std::string top;
  std::optional<section> open;
  auto close = [&] {
    if (!open) return;
    // The blank lines that end a section of the delta only separate it from
    // the next one; the merge places its own.
    while (open->content.ends_with("\n\n")) open->content.pop_back();
    out.sections.push_back(std::move(*open));
    open.reset();
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string line = withBreak(lines[i].text);
    TOMLHeader h = mask[i] ? tomlEditSectionHeader(lines[i].text) : TOMLHeader{};
    if (h.isHeader) {
      if (open && open->isArray && ((h.isArray && h.name == open->name) || subTableOf(h.name, open->name))) {
        open->content += line;
        continue;
      }
      close();
      open = section{h.name, line, h.isArray};
      continue;
    }
    if (open) {
      open->content += line;
    } else if (!text::TrimSpace(lines[i].text).empty()) {
      top += line;
    }
  }
  close();
  out.top = keysOf(top);
  return out;
}

const section* findSection(const deltaParts& parts, std::string_view name, bool array) {
  for (const section& s : parts.sections) {
    if (s.name == name && s.isArray == array) return &s;
  }
  return nullptr;
}

std::string bodyOf(const section& s) {
  const size_t nl = s.content.find('\n');
  return nl == std::string::npos ? std::string() : s.content.substr(nl + 1);
}

// ---- the merge ----

// Top-level keys: a key of the delta replaces its line or goes in front of
// the first header; a key the edit cleared leaves.
std::string mergeTopLevel(std::string_view text, const deltaParts& delta, const deltaParts* previous) {
  std::string out(text);
  for (const keyLines& k : delta.top) {
    if (previous) {
      const keyLines* was = findKey(previous->top, k.key);
      if (was && was->text == k.text && tomlBodyHasTopLevelKey(out, k.key)) continue;
    }
    out = replaceTOMLTopLevelField(out, k.key, withBreak(text::TrimSpace(k.text)));
  }
  if (!previous) return out;
  for (const keyLines& k : previous->top) {
    if (findKey(delta.top, k.key)) continue;
    const Lines lines = tomlLineSpans(out);
    for (size_t i = 0; i < lines.size(); ++i) {
      if (tomlEditSectionHeader(lines[i].text).isHeader) break;
      TOMLKeyValue kv = tomlKeyValue(lines[i].text);
      if (!kv.ok || kv.key != k.key) continue;
      const size_t last = tomlValueEndSpan(lines, i);
      out = out.substr(0, lines[i].start) + out.substr(lines[last].end);
      break;
    }
  }
  return out;
}

// A plain table, key by key: each key line of the delta replaces the file's
// line of that key or goes after the table's last key line; a key the delta
// does not carry leaves only when the edit changed it (the previous render
// had it). Comments, blank lines, keys still at their file value and keys
// the program does not know stay where they are.
// Whether the first [name] table of the text holds a key line.
bool sectionHasKeys(std::string_view text, std::string_view name) {
  const Lines lines = tomlLineSpans(text);
  const std::vector<bool> mask = tomlStructuralLineMask(lines);
  auto header = firstHeader(lines, mask, name, false);
  if (!header) return false;
  const size_t close = nextStructuralHeader(lines, mask, *header + 1);
  for (size_t i = *header + 1; i < close; ++i) {
    if (mask[i] && tomlKeyValue(lines[i].text).ok) return true;
  }
  return false;
}

std::string mergePlainTable(std::string_view text, std::string_view name, const section* now, const section* was) {
  const std::vector<keyLines> nowKeys = now ? keysOf(bodyOf(*now)) : std::vector<keyLines>{};
  const std::vector<keyLines> wasKeys = was ? keysOf(bodyOf(*was)) : std::vector<keyLines>{};
  const Lines lines = tomlLineSpans(text);
  const std::vector<bool> mask = tomlStructuralLineMask(lines);
  // Unchanged: the file's lines stay as written (also when it says the same
  // in another form, such as dotted keys).
  if (was && now && was->content == now->content) return std::string(text);
  auto header = firstHeader(lines, mask, name, false);
  if (!header) {
    if (!now || (nowKeys.empty() && was)) return std::string(text);
    return replaceTOMLSection(text, name, now->content);
  }
  const size_t close = nextStructuralHeader(lines, mask, *header + 1);
  std::vector<lineEdit> edits;
  std::set<std::string> handled;
  for (size_t i = *header + 1; i < close; ++i) {
    if (!mask[i]) continue;
    TOMLKeyValue kv = tomlKeyValue(lines[i].text);
    if (!kv.ok) continue;
    const size_t last = tomlValueEndSpan(lines, i);
    const bool first = handled.insert(kv.key).second;
    const keyLines* n = first ? findKey(nowKeys, kv.key) : nullptr;
    const keyLines* w = findKey(wasKeys, kv.key);
    if (n) {
      if (!(was && w && w->text == n->text))
        edits.push_back({i, last, replacementKeeping(lines, i, last, n->text), false});
    } else if (first && w) {
      edits.push_back({i, last, "", false});
    }
    i = last;
  }
  std::string added;
  for (const keyLines& k : nowKeys) {
    if (!handled.contains(k.key)) added += withBreak(k.text);
  }
  if (!added.empty()) {
    const size_t after = lastKeyLineOf(lines, mask, *header, close);
    edits.push_back(insertBefore(after + 1, added));
  }
  const bool edited = !edits.empty();
  std::string out = applyEdits(text, lines, std::move(edits));
  // A table the edit emptied leaves with its header, as a removed key does.
  if (!now && was && edited && !sectionHasKeys(out, name)) out = removeTOMLSection(out, name);
  return out;
}

// The keys of the file's [[name]] entries that the program does not know,
// with the comment lines directly above them, by the entry's name.
std::map<std::string, std::string> unknownEntryKeys(std::string_view text, std::string_view name) {
  std::map<std::string, std::string> out;
  const schemaPlace place = placeOf(name);
  if (!place.record) return out;
  const Lines lines = tomlLineSpans(text);
  const std::vector<bool> mask = tomlStructuralLineMask(lines);
  for (auto [first, end] : arrayRuns(lines, mask, name)) {
    size_t i = first;
    while (i < end) {
      TOMLHeader h = tomlEditSectionHeader(lines[i].text);
      const size_t close = nextStructuralHeader(lines, mask, i + 1);
      if (h.isArray && h.name == name) {
        std::string entry, carried;
        std::vector<size_t> comments;
        for (size_t k = i + 1; k < close; ++k) {
          if (!mask[k]) continue;
          if (isComment(lines[k].text)) {
            comments.push_back(k);
            continue;
          }
          TOMLKeyValue kv = tomlKeyValue(lines[k].text);
          if (!kv.ok) {
            comments.clear();
            continue;
          }
          const size_t last = tomlValueEndSpan(lines, k);
          if (kv.key == "name") entry = unquoted(kv.value);
          if (!place.knows(kv.key)) {
            const size_t from = comments.empty() ? k : comments.front();
            carried += withBreak(text.substr(lines[from].start, lines[last].end - lines[from].start));
          }
          comments.clear();
          k = last;
        }
        if (!carried.empty() && !entry.empty() && !out.contains(entry)) out[entry] = carried;
      }
      i = std::min(close, end);
    }
  }
  return out;
}

// The delta's block with the carried keys of each entry added to the entry
// of the same name.
std::string withCarriedEntryKeys(std::string_view block, std::string_view name,
                                 const std::map<std::string, std::string>& carried) {
  if (carried.empty()) return std::string(block);
  const Lines lines = tomlLineSpans(block);
  const std::vector<bool> mask = tomlStructuralLineMask(lines);
  std::vector<lineEdit> edits;
  for (size_t i = 0; i < lines.size(); ++i) {
    TOMLHeader h = mask[i] ? tomlEditSectionHeader(lines[i].text) : TOMLHeader{};
    if (!(h.isHeader && h.isArray && h.name == name)) continue;
    const size_t close = nextStructuralHeader(lines, mask, i + 1);
    std::string entry;
    for (size_t k = i + 1; k < close; ++k) {
      TOMLKeyValue kv = mask[k] ? tomlKeyValue(lines[k].text) : TOMLKeyValue{};
      if (kv.ok && kv.key == "name") entry = unquoted(kv.value);
    }
    auto it = carried.find(entry);
    if (it == carried.end()) continue;
    const size_t after = lastKeyLineOf(lines, mask, i, close);
    edits.push_back(insertBefore(after + 1, it->second));
  }
  return applyEdits(block, lines, std::move(edits));
}

// Every run of [[name]] goes; block (when not empty) stands where the first
// run stood, or ends the text.
std::string replaceArrayRuns(std::string_view text, std::string_view name, std::string_view block) {
  const Lines lines = tomlLineSpans(text);
  const std::vector<bool> mask = tomlStructuralLineMask(lines);
  const auto runs = arrayRuns(lines, mask, name);
  if (runs.empty()) {
    if (tomlTrimBreaks(block).empty()) return std::string(text);
    return replaceTOMLSection(text, name, block);
  }
  std::vector<lineEdit> edits;
  for (size_t r = 0; r < runs.size(); ++r) {
    auto [first, end] = runs[r];
    std::string replacement;
    if (r == 0 && !tomlTrimBreaks(block).empty()) {
      replacement = withBreak(block);
      // The blank line that separated the run from what follows stays.
      if (end < lines.size() && text::TrimSpace(lines[end - 1].text).empty()) replacement += "\n";
    }
    edits.push_back({first, end - 1, replacement, false});
  }
  return applyEdits(text, lines, std::move(edits));
}

// What a project file's own text says, as the project render of it: the
// base a save compares the configuration with to see what the edit changed.
std::optional<std::string> previousDelta(std::string_view access, std::string_view existing) {
  Config before = Default();
  Metadata md;
  const std::string copy(existing);
  auto merged = mergeFileSnapshotWithRead(
      before, access, [&](const std::string&) -> Result<std::string> { return copy; }, &md);
  if (!merged) return std::nullopt;
  for (const auto& key : md.Keys()) before.projectScopedKeys.insert(schema::JoinKeyPath(key));
  markExplicitDefaultProjectSkillKeys(before, "quillmot.toml", md);
  normalizeConfigForEdit(before);
  return RenderTOMLProjectDelta(before);
}

std::string withVersionLine(std::string_view existing, std::string delta, int64_t version) {
  if (tomlBodyHasTopLevelKey(existing, "config_version") && !tomlBodyHasTopLevelKey(delta, "config_version")) {
    delta = fmt::format("config_version = {}\n", version > 0 ? version : Default().ConfigVersion) + delta;
  }
  return delta;
}

bool retiredRecoveryKeys(std::string_view text) {
  return tomlSectionKeyValue(text, "desktop", "default_auto_recovery_checkpoint").found ||
         tomlSectionKeyValue(text, "agent", "auto_recovery_checkpoint").found;
}

std::string dropEveryBlock(std::string text, std::string_view name) {
  while (tomlBodyHasSection(text, name)) {
    std::string next = removeTOMLSection(text, name);
    if (next == text) break;
    text = std::move(next);
  }
  return text;
}

// A merged or carried-over text is checked before it replaces a file: a
// save never leaves a file the loader would refuse.
Result<> checkLoads(std::string_view path, std::string_view text) {
  if (auto valid = ValidateBytes(text); !valid) {
    return Fail(Wrap(valid.error(), "save config {}: the new text would not load", text::Quote(path)));
  }
  return Ok();
}

// What the user file's own text says, loaded as an edit loads it: the base a
// save compares the configuration with to find the lines it changes.
Result<Config> userFileAsLoaded(std::string_view path, const std::string& text) {
  Config before = Default();
  Metadata md;
  // Read as the user file it is, wherever a link points.
  auto merged = mergeFileSnapshotWithRead(
      before, path, [&](const std::string&) -> Result<std::string> { return text; }, &md);
  if (!merged) return Fail(Wrap(asUnparsedFile(path, merged.error(), ""), "save user config"));
  normalizeConfigForEdit(before);
  return before;
}

// The keys of the plain tables whose values differ between two records.
void changedKeys(const schema::Record& rec, const void* a, const void* b, std::vector<std::string>& at,
                 std::vector<std::vector<std::string>>& out) {
  for (const schema::Field& f : rec.fields) {
    at.emplace_back(f.key);
    if (f.kind == schema::Kind::Table) {
      changedKeys(*f.sub(), f.cmember(a), f.cmember(b), at, out);
    } else if (f.kind != schema::Kind::TableList && f.kind != schema::Kind::TableMap &&
               f.kind != schema::Kind::OptTable && !schema::FieldEqual(f, f.cmember(a), f.cmember(b))) {
      out.push_back(at);
    }
    at.pop_back();
  }
}

// The user file's new bytes: a file with content keeps every line the save
// does not change (see editUserFileText); a missing or empty one is written
// whole from the render. The result is checked to load, and to read back as
// the configuration saved.
Result<std::string> userFileText(const Config& config, std::string_view path, std::string_view access) {
  std::string bytes;
  if (auto read = fileutil::osfile::ReadFile(std::string(access)); read) {
    bytes = std::move(*read);
  } else if (!fileutil::osfile::IsNotExist(read.error())) {
    return Fail(Wrap(read.error(), "save user config"));
  }
  const std::string after = RenderTOMLForScope(config, "user");
  if (bytes.empty()) return after;
  // Another encoding (UTF-16) is written back as UTF-8.
  namespace enc = fileutil::encoding;
  const enc::Kind kind = enc::Detect(bytes);
  const std::string decoded = enc::Decode(bytes, kind);
  const std::string raw = kind == enc::Kind::UTF8 || kind == enc::Kind::UTF8BOM ? bytes : decoded;
  QM_ASSIGN_OR_RETURN(Config before, userFileAsLoaded(path, decoded));
  std::vector<std::string> at;
  std::vector<std::vector<std::string>> changed;
  changedKeys(schema::ConfigRecord(), &before, &config, at, changed);
  std::string text = editUserFileText(raw, RenderTOMLForScope(before, "user"), after, changed);
  const std::string_view body =
      std::string_view(text).starts_with("\xEF\xBB\xBF") ? std::string_view(text).substr(3) : std::string_view(text);
  QM_TRY(checkLoads(path, body));
  // The edited file must read as the configuration saved, once that has
  // been through the steps of a load (a new entry's defaults filled in).
  QM_ASSIGN_OR_RETURN(Config back, userFileAsLoaded(path, std::string(body)));
  Config saved = config;
  normalizeConfigForEdit(saved);
  if (const std::string again = RenderTOMLForScope(back, "user"), meant = RenderTOMLForScope(saved, "user");
      again != meant) {
    const auto a = tomlLineSpans(again), b = tomlLineSpans(meant);
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i].text == b[i].text) ++i;
    auto at = [&](const std::vector<tomlLineSpan>& l) {
      return text::Quote(i < l.size() ? tomlTrimBreaks(l[i].text) : std::string_view());
    };
    return Failf("save user config {}: the edited file would not read back as saved (it reads {} where {} was saved)",
                 text::Quote(path), at(a), at(b));
  }
  return text;
}

}  // namespace

std::string mergeTOMLDelta(std::string_view existing, std::string_view delta,
                           std::optional<std::string_view> previous) {
  const deltaParts now = splitDelta(delta);
  std::optional<deltaParts> was;
  if (previous) was = splitDelta(*previous);
  const deltaParts* wasp = was ? &*was : nullptr;
  std::string text = mergeTopLevel(existing, now, wasp);
  std::vector<std::pair<std::string, bool>> order;
  for (const section& s : now.sections) order.push_back({s.name, s.isArray});
  if (was) {
    for (const section& s : was->sections) {
      if (!findSection(now, s.name, s.isArray)) order.push_back({s.name, s.isArray});
    }
  }
  std::set<std::pair<std::string, bool>> done;
  for (const auto& [name, array] : order) {
    if (!done.insert({name, array}).second) continue;
    const section* n = findSection(now, name, array);
    const section* w = wasp ? findSection(*wasp, name, array) : nullptr;
    if (!array) {
      text = mergePlainTable(text, name, n, w);
      continue;
    }
    if (wasp && ((n && w && n->content == w->content) || (!n && !w))) continue;
    const std::string block = n ? withCarriedEntryKeys(n->content, name, unknownEntryKeys(text, name)) : "";
    text = replaceArrayRuns(text, name, block);
  }
  return text;
}

std::string mergeTOMLTopLevelFields(std::string_view text, std::string_view lines) {
  std::string out(text);
  for (std::string_view line : text::Split(lines, "\n")) {
    const std::string_view l = text::TrimSpace(line);
    TOMLKeyValue kv = tomlKeyValue(l);
    if (!kv.ok) continue;
    out = replaceTOMLTopLevelField(out, kv.key, withBreak(l));
  }
  return out;
}

bool projectSkillsKeysToRemove(std::string_view existing, const Config* config) {
  if (config == nullptr || !tomlBodyHasSection(existing, "skills")) return false;
  for (std::string_view key : projectSkillsKeysAtDefault(*config)) {
    if (tomlSectionKeyValue(existing, "skills", key).found) return true;
  }
  return false;
}

std::string cleanupProjectSkillsKeys(std::string_view text, const Config* config) {
  std::string out(text);
  if (config == nullptr) return out;
  for (std::string_view key : projectSkillsKeysAtDefault(*config)) out = removeTOMLSectionKey(out, "skills", key);
  return out;
}

std::vector<std::string_view> projectSkillsKeysAtDefault(const Config& c) {
  const SkillsConfig& s = c.Skills;
  const std::pair<std::string_view, bool> keys[] = {
      {"paths", s.Paths.empty()},
      {"excluded_paths", s.ExcludedPaths.empty()},
      {"disabled_skills", s.DisabledSkills.empty()},
      {"disable_implicit_invocation", !s.DisableImplicitInvocation},
      {"max_depth", s.MaxDepth == 0},
  };
  std::vector<std::string_view> out;
  for (const auto& [key, atDefault] : keys) {
    if (atDefault && !c.explicitProjectSkillKeys.contains(std::string(key))) out.push_back(key);
  }
  return out;
}

bool shouldRemoveIneffectiveProjectSandboxBash(std::string_view existing, const Config* config, std::string_view goos) {
  if (config == nullptr) return false;
  if (config->BashModeForGOOS(goos) != "off") return false;
  TOMLFound bash = tomlSectionKeyValue(existing, "sandbox", "bash");
  return bash.found && tomlStringLiteralEquals(bash.value, "enforce");
}

Result<> WriteFile(const Config& config, std::string_view path) {
  const bool user = isUserConfigPath(path);
  return atomicWriteToConfigFile(path, RenderTOMLForScope(config, user ? "user" : "project"), modeFor(path));
}

Result<> saveProjectIncrementalResolved(const Config& config, std::string_view path, std::string_view access) {
  std::string existing;
  if (auto read = fileutil::encoding::ReadFileUTF8(std::string(access)); read) {
    existing = std::move(*read);
  } else if (!fileutil::osfile::IsNotExist(read.error())) {
    return Fail(read.error());
  }
  if (existing.empty()) return writeConfigFileResolved(access, RenderTOMLForScope(config, "project"), modeFor(path));
  const std::string delta = withVersionLine(existing, RenderTOMLProjectDelta(config), config.ConfigVersion);
  const bool dropPlugins =
      std::none_of(config.Plugins.begin(), config.Plugins.end(),
                   [](const PluginEntry& p) {
                     return p.Source.value.empty() || p.Source.value == MCPConfigSource::ProjectConfig;
                   }) &&
      tomlBodyHasSection(existing, "plugins");
  // Where the bash sandbox is always off (Windows), a project "enforce"
  // never takes effect and leaves the file.
  const bool dropSandboxBash = shouldRemoveIneffectiveProjectSandboxBash(existing, &config, platform::TargetOS());
  const bool dropSkillsKeys = projectSkillsKeysToRemove(existing, &config);
  const bool dropRetired = retiredRecoveryKeys(existing);
  const bool writeProviderAccess = config.Desktop.ProviderAccess.has_value();
  const bool cleanups = dropPlugins || dropSandboxBash || dropSkillsKeys || dropRetired || writeProviderAccess;
  const bool deltaEmpty = text::TrimSpace(delta).empty();
  if (deltaEmpty && !cleanups) return Ok();

  std::string text = existing;
  if (!deltaEmpty) {
    std::optional<std::string> previous = previousDelta(access, existing);
    if (previous) *previous = withVersionLine(existing, std::move(*previous), config.ConfigVersion);
    text = mergeTOMLDelta(existing, delta, previous ? std::optional<std::string_view>(*previous) : std::nullopt);
  }
  if (dropPlugins) text = dropEveryBlock(std::move(text), "plugins");
  if (dropSandboxBash) text = removeTOMLSectionKey(text, "sandbox", "bash");
  if (dropSkillsKeys) text = cleanupProjectSkillsKeys(text, &config);
  if (dropRetired) {
    text = removeTOMLSectionKey(text, "desktop", "default_auto_recovery_checkpoint");
    text = removeTOMLSectionKey(text, "agent", "auto_recovery_checkpoint");
  }
  if (writeProviderAccess) {
    text = upsertTOMLSectionKey(text, "desktop", "provider_access",
                                "provider_access = " + renderStringArray(*config.Desktop.ProviderAccess));
  }
  // Nothing the edit changed reads differently: the file keeps its bytes
  // and its modification time.
  if (text == existing) return Ok();
  QM_TRY(checkLoads(path, text));
  return writeConfigFileResolved(access, text, modeFor(path));
}

Result<> SaveTo(const Config& config, std::string_view path) {
  if (isUserConfigPath(path)) {
    QM_ASSIGN_OR_RETURN(StagedSave staged, StageSaveTo(config, path));
    return staged.Commit();
  }
  if (config.editLoadErr) return Fail(Wrap(config.editLoadErr, "save config loaded from {}", text::Quote(path)));
  QM_ASSIGN_OR_RETURN(std::string access, resolveConfigAccessPath(path, false));
  return saveProjectIncrementalResolved(config, path, access);
}

Result<StagedSave> StageSaveTo(const Config& config, std::string_view path) {
  if (config.editLoadErr) return Fail(Wrap(config.editLoadErr, "save config loaded from {}", text::Quote(path)));
  if (!isUserConfigPath(path)) return StagedSave(config, path);
  if (Error locked = recordedUserConfigEditLockFailure()) return Fail(Wrap(locked, "save user config"));
  QM_ASSIGN_OR_RETURN(std::string access, resolveConfigAccessPath(path, true));
  QM_ASSIGN_OR_RETURN(std::string text, userFileText(config, path, access));
  if (text::TrimSpace(access).empty()) return Failf("save: empty config path");
  auto staged = fileutil::StagedAtomicWrite::StageOrdinary(access, text, 0600);
  if (!staged) return Fail(inFilesWords(access, staged.error()));
  return StagedSave(std::move(*staged), access);
}

Result<> StagedSave::Commit() {
  if (whole_) return SaveTo(*whole_, path_);
  auto moved = staged_->Commit();  // a second commit fails as "nothing staged"
  noteConfigWritten();
  if (!moved) return Fail(inFilesWords(path_, moved.error()));
  return moved;
}

Result<> SaveToScope(const Config& config, std::string_view path, std::string_view scope) {
  if (config.editLoadErr) return Fail(Wrap(config.editLoadErr, "save config loaded from {}", text::Quote(path)));
  if (text::TrimSpace(path).empty()) return Failf("save: empty config path");
  const bool user = scope == "user" || (scope == "full" && isUserConfigPath(path));
  if (user) {
    if (Error locked = recordedUserConfigEditLockFailure()) return Fail(Wrap(locked, "save user config"));
  }
  QM_ASSIGN_OR_RETURN(std::string access, resolveConfigAccessPath(path, user));
  return writeConfigFileResolved(access, RenderTOMLForScope(config, scope), modeFor(path));
}

Result<> Save(const Config& config) {
  std::string path = SourcePathForRoot(".");
  if (path.empty()) path = "quillmot.toml";
  return SaveTo(config, path);
}

Result<> CheckUserConfigWritable() {
  const std::string path = userConfigPath();
  if (path.empty()) return {};
  QM_ASSIGN_OR_RETURN(std::string access, resolveConfigAccessPath(path, true));
  const auto style = platform::HostPathStyle();
  std::error_code ec;
  const bool exists = std::filesystem::exists(access, ec);
  // The save replaces the file through a new one beside it: both must be allowed.
  if (exists) {
    // A folder in the file's place takes no save: the rename over it fails.
    if (std::filesystem::is_directory(access, ec)) {
      return Fail(
          Error::New(fmt::format("{} is a folder, not a file: move it aside so that settings can be saved", access)));
    }
    if (auto ok = platform::CheckWritable(access); !ok) return Fail(inFilesWords(access, ok.error()));
  }
  const std::string dir = path::Dir(access, style);
  if (std::filesystem::exists(dir, ec)) {
    if (auto ok = platform::CheckWritable(dir); !ok) return Fail(inFilesWords(access, ok.error()));
  }
  return {};
}

Result<> SaveForRoot(const Config& config, std::string_view root) {
  const auto style = platform::HostPathStyle();
  const std::string dir = root.empty() || root == "." ? std::string(".") : path::Clean(root, style);
  const std::string project = dir == "." ? std::string("quillmot.toml") : path::Join({dir, "quillmot.toml"}, style);
  std::error_code ec;
  // An existing project file receives this configuration, merged into its
  // text like any project save.
  if (std::filesystem::exists(project, ec)) return SaveTo(config, project);
  const std::string user = userConfigPath();
  if (user.empty()) return SaveTo(config, project);
  if (auto made = fileutil::osfile::MkdirAll(path::Dir(user, style), 0755); !made) return Fail(made.error());
  return SaveTo(config, user);
}

}  // namespace qm::config
