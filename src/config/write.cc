#include "config/write.h"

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
#include "config/load.h"
#include "config/render.h"
#include "config/render_internal.h"
#include "config/schema.h"
#include "config/toml_assignment.h"
#include "config/well_known.h"
#include "fileutil/atomic.h"
#include "fileutil/encoding/encoding.h"
#include "fileutil/osfile.h"
#include "path/path.h"
#include "platform/host.h"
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

size_t offsetEnd(const Lines& lines, size_t index, std::string_view text) {
  return index < lines.size() ? lines[index].start : text.size();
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
      if (!(was && w && w->text == n->text)) edits.push_back({i, last, replacementKeeping(lines, i, last, n->text), false});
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

// ---- the user file's unknown settings ----

using KeyPath = std::vector<std::string>;

// One key for a key path in maps (parts may hold dots).
std::string pathKey(const KeyPath& path) {
  std::string out;
  for (const std::string& p : path) out += p + '\x1f';
  return out;
}

bool extends(const KeyPath& path, const KeyPath& prefix) {
  return path.size() > prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

std::optional<KeyPath> headerPath(std::string_view line) {
  const TOMLHeader h = tomlEditSectionHeader(line);
  if (!h.isHeader) return std::nullopt;
  return tomlHeaderPath(h.name);
}

// Each [[name]] entry of a text by its header line: the array's path and the
// entry's "name" key, or its position among the array's entries when it has
// none. The rendered file lists entries as the configuration holds them,
// which is the order of the file it was loaded from.
std::map<size_t, std::string> arrayEntryIDs(const Lines& lines, const std::vector<bool>& mask) {
  std::map<size_t, std::string> out;
  std::map<std::string, size_t> seen;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!mask[i] || !tomlEditSectionHeader(lines[i].text).isArray) continue;
    auto path = headerPath(lines[i].text);
    if (!path) continue;
    const std::string key = pathKey(*path);
    const size_t ordinal = seen[key]++;
    std::string name;
    const size_t close = nextStructuralHeader(lines, mask, i + 1);
    for (size_t k = i + 1; k < close; ++k) {
      TOMLKeyValue kv = mask[k] ? tomlKeyValue(lines[k].text) : TOMLKeyValue{};
      if (kv.ok && kv.key == "name") {
        name = unquoted(kv.value);
        break;
      }
    }
    out[i] = key + (name.empty() ? "#" + std::to_string(ordinal) : "=" + name);
  }
  return out;
}

// The top-level items of an inline table's text ("{ a = 1, b = [2, 3] }"),
// each trimmed.
std::vector<std::string_view> inlineTableItems(std::string_view v) {
  std::vector<std::string_view> out;
  int depth = 0;
  size_t start = 0;
  auto push = [&](size_t end) {
    std::string_view item = text::TrimSpace(v.substr(start, end - start));
    if (!item.empty()) out.push_back(item);
  };
  for (size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '"' || c == '\'') {
      const std::string triple(3, c);
      const bool multi = v.substr(i, 3) == triple;
      size_t j = i + (multi ? 3 : 1);
      while (j < v.size()) {
        if (c == '"' && v[j] == '\\') {
          j += 2;
          continue;
        }
        if (multi ? v.substr(j, 3) == triple : v[j] == c) break;
        ++j;
      }
      if (multi) {
        j += 3;
        while (j < v.size() && v[j] == c) ++j;
        i = j - 1;
      } else {
        i = j;
      }
      continue;
    }
    if (c == '#') {
      while (i + 1 < v.size() && v[i + 1] != '\n') ++i;
      continue;
    }
    if (c == '{' || c == '[') {
      if (++depth == 1) start = i + 1;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) {
        push(i);
        break;
      }
    } else if (c == ',' && depth == 1) {
      push(i);
      start = i + 1;
    }
  }
  return out;
}

struct entryCarry {
  std::string keys;    // unknown key lines
  std::string tables;  // unknown sub-tables, whole
};

struct carriedUserSettings {
  std::vector<std::pair<KeyPath, std::string>> keys;  // known table (top level: {}) -> unknown key lines
  std::map<std::string, entryCarry> entries;          // array entry -> what rides with it
  std::string tables;                                 // unknown tables, whole
  void addKeys(const KeyPath& table, std::string_view text) {
    for (auto& [path, lines] : keys) {
      if (path == table) {
        lines += withBreak(text);
        return;
      }
    }
    keys.push_back({table, withBreak(text)});
  }
};

// The parts of one assignment made in table that the program does not read:
// a key it does not know goes whole (asWritten, its comments included); a
// dotted key or an inline table it knows the start of leaves only its
// unknown rest, in the table that rest belongs to.
void carryAssignment(const KeyPath& table, std::string_view assignment, std::string_view asWritten,
                     const std::function<void(const KeyPath&, std::string_view)>& sink) {
  const TOMLKeyPath key = tomlParseKeyPath(assignment);
  if (!key.ok || key.end >= assignment.size() || assignment[key.end] != '=') return;
  KeyPath path = table;
  for (size_t j = 0; j < key.parts.size(); ++j) {
    path.push_back(key.parts[j]);
    if (placeOfPath(path).known()) continue;
    if (j == 0) {
      sink(table, asWritten);
    } else {
      sink(KeyPath(path.begin(), path.end() - 1), assignment.substr(key.starts[j]));
    }
    return;
  }
  const std::string_view value = text::TrimSpace(assignment.substr(key.end + 1));
  if (!value.starts_with("{") || placeOfPath(path).record == nullptr) return;
  for (std::string_view item : inlineTableItems(value)) carryAssignment(path, item, item, sink);
}

carriedUserSettings unknownUserSettings(std::string_view text) {
  carriedUserSettings out;
  const Lines lines = tomlLineSpans(text);
  const std::vector<bool> mask = tomlStructuralLineMask(lines);
  const std::map<size_t, std::string> ids = arrayEntryIDs(lines, mask);
  // The first of the comment lines directly above line i (not above floor).
  auto commentsAbove = [&](size_t i, size_t floor) {
    size_t from = i;
    while (from > floor && mask[from - 1] && isComment(lines[from - 1].text)) --from;
    return from;
  };
  std::vector<size_t> headers;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (mask[i] && tomlEditSectionHeader(lines[i].text).isHeader) headers.push_back(i);
  }
  // The entry each array path's later sub-tables belong to.
  std::vector<std::pair<KeyPath, std::string>> current;
  auto ownerOf = [&](const KeyPath& path) -> const std::pair<KeyPath, std::string>* {
    const std::pair<KeyPath, std::string>* best = nullptr;
    for (const auto& c : current) {
      if (extends(path, c.first) && (!best || c.first.size() > best->first.size())) best = &c;
    }
    return best;
  };
  // Segment -1 is the top level, before the first header.
  for (long seg = -1; seg < static_cast<long>(headers.size()); ++seg) {
    const size_t header = seg < 0 ? 0 : headers[static_cast<size_t>(seg)];
    const size_t bodyStart = seg < 0 ? 0 : header + 1;
    const size_t close = static_cast<size_t>(seg + 1) < headers.size() ? headers[static_cast<size_t>(seg + 1)] : lines.size();
    const TOMLHeader h = seg < 0 ? TOMLHeader{} : tomlEditSectionHeader(lines[header].text);
    const std::optional<KeyPath> path = seg < 0 ? std::optional<KeyPath>(KeyPath{}) : tomlHeaderPath(h.name);
    const auto* owner = path ? ownerOf(*path) : nullptr;
    if (h.isArray && path) {
      std::erase_if(current, [&](const auto& c) { return c.first == *path || extends(c.first, *path); });
      current.push_back({*path, ids.contains(header) ? ids.at(header) : ""});
    }
    if (!path || !placeOfPath(*path).known()) {
      // The table with the comments right above its header, up to the
      // comments that belong to the next header; inside the array entry it
      // stood in, when it stood in one.
      const size_t from = commentsAbove(header, 0);
      const size_t to = close < lines.size() ? commentsAbove(close, header + 1) : lines.size();
      const std::string block = withBreak(text.substr(lines[from].start, offsetEnd(lines, to, text) - lines[from].start));
      if (owner && !owner->second.empty()) {
        out.entries[owner->second].tables += block;
      } else {
        out.tables += "\n" + block;
      }
      continue;
    }
    // A known table of an entry other than the entry itself: its lines stay
    // with the program's own render.
    if (owner && !h.isArray) continue;
    const std::string entry = h.isArray ? current.back().second : "";
    if (h.isArray && entry.empty()) continue;
    auto sink = [&](const KeyPath& table, std::string_view carried) {
      if (!h.isArray) return out.addKeys(table, carried);
      if (table == *path) out.entries[entry].keys += withBreak(carried);
    };
    for (size_t k = bodyStart; k < close; ++k) {
      if (!mask[k] || !tomlAssignmentPath(lines[k].text).ok) continue;
      const size_t last = tomlValueEndSpan(lines, k);
      const size_t from = commentsAbove(k, bodyStart);
      const std::string_view assignment = text.substr(lines[k].start, lines[last].end - lines[k].start);
      const std::string_view asWritten = text.substr(lines[from].start, lines[last].end - lines[from].start);
      carryAssignment(*path, tomlTrimBreaks(assignment), asWritten, sink);
      k = last;
    }
  }
  return out;
}

std::string withUnknownUserSettings(std::string rendered, const carriedUserSettings& carried) {
  for (const auto& [table, keys] : carried.keys) {
    const Lines lines = tomlLineSpans(rendered);
    const std::vector<bool> mask = tomlStructuralLineMask(lines);
    if (table.empty()) {
      // After the top-level keys, in front of the first header.
      const size_t first = nextStructuralHeader(lines, mask, 0);
      size_t at = first;
      for (size_t i = 0; i < first; ++i) {
        if (mask[i] && tomlAssignmentPath(lines[i].text).ok) at = tomlValueEndSpan(lines, i) + 1;
      }
      rendered = applyEdits(rendered, lines, {insertBefore(at, keys)});
      continue;
    }
    std::optional<size_t> header;
    for (size_t i = 0; i < lines.size() && !header; ++i) {
      if (!mask[i] || tomlEditSectionHeader(lines[i].text).isArray) continue;
      if (headerPath(lines[i].text) == table) header = i;
    }
    if (!header) {
      rendered = std::string(tomlTrimBreaks(rendered)) + "\n\n[" + renderTOMLTablePath(table) + "]\n" + keys;
      continue;
    }
    const size_t close = nextStructuralHeader(lines, mask, *header + 1);
    const size_t after = lastKeyLineOf(lines, mask, *header, close);
    rendered = applyEdits(rendered, lines, {insertBefore(after + 1, keys)});
  }
  if (!carried.entries.empty()) {
    const Lines lines = tomlLineSpans(rendered);
    const std::vector<bool> mask = tomlStructuralLineMask(lines);
    std::vector<lineEdit> edits;
    std::string atEnd;
    for (const auto& [i, id] : arrayEntryIDs(lines, mask)) {
      auto it = carried.entries.find(id);
      if (it == carried.entries.end()) continue;
      const KeyPath path = headerPath(lines[i].text).value_or(KeyPath{});
      const size_t close = nextStructuralHeader(lines, mask, i + 1);
      if (!it->second.keys.empty()) edits.push_back(insertBefore(lastKeyLineOf(lines, mask, i, close) + 1, it->second.keys));
      if (it->second.tables.empty()) continue;
      // After the entry's own sub-tables and nested entries.
      size_t end = close;
      while (end < lines.size()) {
        auto next = headerPath(lines[end].text);
        if (!next || !extends(*next, path)) break;
        end = nextStructuralHeader(lines, mask, end + 1);
      }
      if (end < lines.size()) {
        edits.push_back(insertBefore(end, it->second.tables + "\n"));
      } else {
        atEnd += "\n" + it->second.tables;
      }
    }
    rendered = applyEdits(rendered, lines, std::move(edits));
    if (!atEnd.empty()) rendered = std::string(tomlTrimBreaks(rendered)) + "\n" + atEnd;
  }
  if (!carried.tables.empty()) rendered = std::string(tomlTrimBreaks(rendered)) + "\n" + carried.tables;
  return rendered;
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

bool shouldRemoveIneffectiveProjectSandboxBash(std::string_view existing, const Config* config,
                                               std::string_view goos) {
  if (config == nullptr) return false;
  if (config->BashModeForGOOS(goos) != "off") return false;
  TOMLFound bash = tomlSectionKeyValue(existing, "sandbox", "bash");
  return bash.found && tomlStringLiteralEquals(bash.value, "enforce");
}

Result<> writeConfigFileResolved(std::string_view path, std::string_view text, unsigned mode) {
  if (text::TrimSpace(path).empty()) return Failf("save: empty config path");
  auto written = fileutil::AtomicWriteFile(std::string(path), text, mode);
  noteConfigWritten();
  return written;
}

Result<> atomicWriteToConfigFile(std::string_view path, std::string_view bytes, unsigned mode) {
  QM_ASSIGN_OR_RETURN(std::string resolved, resolveConfigReadPath(path));
  auto written = fileutil::AtomicWriteFile(resolved, bytes, mode);
  noteConfigWritten();
  if (auto& r = written; !r) {
    return Fail(Wrap(r.error(), "write symlink target {}", text::Quote(resolved)));
  }
  return Ok();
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
  const std::string text = renderUserFileKeepingUnknown(config, access);
  QM_TRY(checkLoads(path, text));
  if (text::TrimSpace(access).empty()) return Failf("save: empty config path");
  QM_ASSIGN_OR_RETURN(fileutil::StagedAtomicWrite staged, fileutil::StagedAtomicWrite::StageOrdinary(access, text, 0600));
  return StagedSave(std::move(staged));
}

Result<> StagedSave::Commit() {
  if (whole_) return SaveTo(*whole_, path_);
  auto moved = staged_->Commit();  // a second commit fails as "nothing staged"
  noteConfigWritten();
  return moved;
}

std::string renderUserFileKeepingUnknown(const Config& config, std::string_view access) {
  std::string rendered = RenderTOMLForScope(config, "user");
  auto existing = fileutil::encoding::ReadFileUTF8(std::string(access));
  if (!existing || existing->empty()) return rendered;
  return withUnknownUserSettings(std::move(rendered), unknownUserSettings(*existing));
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
