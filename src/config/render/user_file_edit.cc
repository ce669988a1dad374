#include "config/render/user_file_edit.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "config/render/render.h"
#include "config/toml_assignment.h"
#include "text/strings.h"

namespace qm::config {
namespace {

// A key path with each array-of-tables entry as one part of its own: "\x1e="
// and the entry's name, or "\x1e#" and its position under its parent.
using Path = std::vector<std::string>;

std::string keyOf(const Path& path) {
  std::string out;
  for (const std::string& p : path) out += p + '\x1f';
  return out;
}

bool startsWith(const Path& path, const Path& prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

bool isEntryPart(std::string_view part) { return part.starts_with('\x1e'); }

constexpr size_t npos = std::string_view::npos;

// One assignment: a key line of a table or an item of an inline table.
struct place {
  Path path;
  size_t valueStart = 0, valueEnd = 0;
  size_t removeStart = 0, removeEnd = 0;  // what goes when the key goes
  std::string tail;                       // a key line: what follows the value (its comment)
  bool isInlineTable = false;             // holds items of its own
  size_t lastItemEnd = npos;              // inline table: the end of its last item
  size_t closeBrace = npos;               // inline table: its "}"
  std::string value;
};

// One header and the lines it owns.
struct table {
  Path path;     // with entry parts
  Path raw;      // as written
  std::string header;
  bool isArray = false;
  size_t line = 0;
  size_t start = 0;      // offset of the header line
  size_t insertAt = 0;   // where a new key of the table goes
  size_t blockEnd = 0;   // an entry: the end of the entry with its sub-tables
};

struct indexed {
  std::vector<place> places;
  std::vector<table> tables;
  size_t topInsertAt = 0;
  std::map<std::string, size_t> placeAt;  // by keyOf(path)
  std::map<std::string, size_t> tableAt;
  const place* find(const Path& p) const {
    auto it = placeAt.find(keyOf(p));
    return it == placeAt.end() ? nullptr : &places[it->second];
  }
  const table* findTable(const Path& p) const {
    auto it = tableAt.find(keyOf(p));
    return it == tableAt.end() ? nullptr : &tables[it->second];
  }
};

// The end of the value that starts at from: the first ",", "}" or line break
// outside strings, brackets and braces (a line break inside an array goes on;
// comments there are skipped). Trailing blanks are not part of it.
size_t valueEndFrom(std::string_view text, size_t from) {
  int depth = 0;
  size_t i = from;
  size_t lastSolid = from;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      const bool triple = text.substr(i, 3) == std::string(3, c);
      size_t j = i + (triple ? 3 : 1);
      while (j < text.size()) {
        if (c == '"' && text[j] == '\\') {
          j += 2;
          continue;
        }
        if (triple ? text.substr(j, 3) == std::string(3, c) : text[j] == c) break;
        if (!triple && text[j] == '\n') break;
        ++j;
      }
      if (triple) {
        j = std::min(text.size(), j + 3);
        while (j < text.size() && text[j] == c) ++j;  // quotes that end the body
      } else {
        j = std::min(text.size(), j + 1);
      }
      i = j;
      lastSolid = i;
      continue;
    }
    if (c == '#') {
      if (depth == 0) break;
      while (i < text.size() && text[i] != '\n') ++i;
      continue;
    }
    if (c == '\n' || c == '\r') {
      if (depth == 0) break;
      ++i;
      continue;
    }
    if (depth == 0 && (c == ',' || c == '}')) break;
    if (c == '[' || c == '{') ++depth;
    if (c == ']' || c == '}') --depth;
    ++i;
    if (c != ' ' && c != '\t') lastSolid = i;
  }
  return std::max(lastSolid, from);
}

size_t skipBlanks(std::string_view text, size_t i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  return i;
}

// The items of the inline table whose "{" is at open, added to out (nested
// tables too); self is the index of the table's own place. False when it does
// not read as one.
bool parseInline(std::string_view text, size_t open, const Path& base, std::vector<place>& out, size_t self) {
  size_t i = skipBlanks(text, open + 1);
  size_t prevEnd = npos;  // the end of the previous item's value
  while (i < text.size() && text[i] != '}') {
    TOMLKeyPath key = tomlParseKeyPath(text, i);
    if (!key.ok || key.end >= text.size() || text[key.end] != '=') return false;
    place p;
    p.path = base;
    p.path.insert(p.path.end(), key.parts.begin(), key.parts.end());
    p.valueStart = skipBlanks(text, key.end + 1);
    p.valueEnd = valueEndFrom(text, p.valueStart);
    p.value = std::string(text.substr(p.valueStart, p.valueEnd - p.valueStart));
    const size_t itemStart = i;
    const size_t slot = out.size();
    out.push_back(p);
    if (p.value.starts_with("{") && !parseInline(text, p.valueStart, p.path, out, slot)) return false;
    size_t j = skipBlanks(text, p.valueEnd);
    if (j < text.size() && text[j] == ',') {
      out[slot].removeStart = itemStart;
      out[slot].removeEnd = skipBlanks(text, j + 1);
      j = out[slot].removeEnd;
    } else {
      out[slot].removeStart = prevEnd == npos ? itemStart : prevEnd;
      out[slot].removeEnd = p.valueEnd;
    }
    prevEnd = p.valueEnd;
    out[self].lastItemEnd = p.valueEnd;
    i = j;
  }
  if (i >= text.size()) return false;
  out[self].isInlineTable = prevEnd != npos;
  out[self].closeBrace = i;
  return true;
}

// A TOML string value as its text (basic escapes of names are rare; the
// quotes are what matters), or the value itself.
std::string plainString(std::string_view v) {
  v = text::TrimSpace(v);
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    return std::string(v.substr(1, v.size() - 2));
  }
  return std::string(v);
}

std::string headerText(std::string_view line) {
  TOMLScanState st;
  std::string_view l = tomlTrimBreaks(line);
  const long at = scanTOMLLine(l, st);
  if (at >= 0) l = l.substr(0, static_cast<size_t>(at));
  return std::string(text::TrimSpace(l));
}

indexed indexOf(std::string_view text) {
  indexed out;
  const std::vector<tomlLineSpan> lines = tomlLineSpans(text);
  const std::vector<bool> mask = tomlStructuralLineMask(lines);
  struct entry {
    Path raw, mapped;
  };
  std::vector<entry> entries;
  std::map<std::string, size_t> ordinals;
  Path current;
  bool known = true;  // the table is one a path can be given for
  bool top = true;
  size_t lastTopKeyEnd = npos;
  std::optional<size_t> firstHeader;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!mask[i]) continue;
    const std::string_view line = lines[i].text;
    TOMLHeader h = tomlEditSectionHeader(line);
    if (h.isHeader) {
      top = false;
      if (!firstHeader) firstHeader = i;
      auto raw = tomlHeaderPath(h.name);
      known = raw.has_value();
      if (!known) continue;
      if (h.isArray) {
        std::erase_if(entries, [&](const entry& e) { return startsWith(e.raw, *raw); });
      }
      const entry* parent = nullptr;
      for (const entry& e : entries) {
        if (e.raw.size() < raw->size() && startsWith(*raw, e.raw) && (!parent || e.raw.size() > parent->raw.size())) {
          parent = &e;
        }
      }
      Path mapped = parent ? parent->mapped : Path{};
      mapped.insert(mapped.end(), raw->begin() + static_cast<long>(parent ? parent->raw.size() : 0), raw->end());
      if (h.isArray) {
        std::string name;
        for (size_t k = i + 1; k < lines.size(); ++k) {
          if (!mask[k]) continue;
          if (tomlEditSectionHeader(lines[k].text).isHeader) break;
          TOMLKeyPath kp = tomlAssignmentPath(lines[k].text);
          if (kp.ok && kp.parts == Path{"name"}) {
            const size_t vs = skipBlanks(lines[k].text, kp.end + 1);
            name = plainString(lines[k].text.substr(vs, valueEndFrom(lines[k].text, vs) - vs));
            break;
          }
        }
        const size_t n = ordinals[keyOf(mapped)]++;
        mapped.push_back(name.empty() ? "\x1e#" + std::to_string(n) : "\x1e=" + name);
        entries.push_back({*raw, mapped});
      }
      table t;
      t.path = mapped;
      t.raw = *raw;
      t.header = headerText(line);
      t.isArray = h.isArray;
      t.line = i;
      t.start = lines[i].start;
      t.insertAt = lines[i].end;
      out.tableAt.emplace(keyOf(mapped), out.tables.size());
      out.tables.push_back(std::move(t));
      current = std::move(mapped);
      continue;
    }
    TOMLKeyPath kp = tomlAssignmentPath(line);
    if (!kp.ok) continue;
    const size_t last = tomlValueEndSpan(lines, i);
    if (known) {
      place p;
      p.path = current;
      p.path.insert(p.path.end(), kp.parts.begin(), kp.parts.end());
      p.valueStart = skipBlanks(text, lines[i].start + kp.end + 1);
      p.valueEnd = valueEndFrom(text, p.valueStart);
      p.value = std::string(text.substr(p.valueStart, p.valueEnd - p.valueStart));
      p.removeStart = lines[i].start;
      p.removeEnd = lines[last].end;
      if (p.valueEnd <= lines[last].end) {
        p.tail = std::string(tomlTrimBreaks(text.substr(p.valueEnd, lines[last].end - p.valueEnd)));
      }
      const size_t slot = out.places.size();
      out.places.push_back(p);
      if (p.value.starts_with("{")) (void)parseInline(text, p.valueStart, p.path, out.places, slot);
      if (!out.tables.empty() && !top) out.tables.back().insertAt = lines[last].end;
    }
    if (top) lastTopKeyEnd = lines[last].end;
    i = last;
  }
  for (size_t k = 0; k < out.places.size(); ++k) out.placeAt.emplace(keyOf(out.places[k].path), k);
  // An entry runs over the headers that extend its own.
  for (size_t k = 0; k < out.tables.size(); ++k) {
    size_t end = k + 1;
    if (out.tables[k].isArray) {
      while (end < out.tables.size() && out.tables[end].raw.size() > out.tables[k].raw.size() &&
             startsWith(out.tables[end].raw, out.tables[k].raw)) {
        ++end;
      }
    }
    out.tables[k].blockEnd = end < out.tables.size() ? out.tables[end].start : text.size();
  }
  if (lastTopKeyEnd != npos) {
    out.topInsertAt = lastTopKeyEnd;
  } else if (firstHeader) {
    // In front of the first header and the comment lines on top of it.
    size_t at = *firstHeader;
    while (at > 0 && text::TrimSpace(lines[at - 1].text).starts_with("#")) --at;
    out.topInsertAt = lines[at].start;
  } else {
    out.topInsertAt = text.size();
  }
  return out;
}

struct edit {
  size_t start = 0, end = 0;
  std::string text;
  size_t seq = 0;
};

std::string relativeKey(const Path& path, size_t from) {
  std::string out;
  for (size_t i = from; i < path.size(); ++i) {
    if (!out.empty()) out += '.';
    out += renderTOMLKeyPart(path[i]);
  }
  return out;
}

struct editor {
  std::string_view text;
  std::string eol;
  const indexed& file;
  const indexed& before;
  const indexed& after;
  std::string_view afterText;
  std::vector<edit> edits;
  std::set<std::string> covered;  // paths whose whole subtree an insertion wrote
  std::set<std::string> forced;   // paths written whatever the renders say
  struct pending {
    Path path;
    std::string header;
    std::string lines;
    size_t at;
  };
  std::vector<pending> tables;

  std::string lined(std::string_view s) const {
    std::string out;
    for (char c : s) {
      if (c == '\n') out += eol;
      else out += c;
    }
    return out;
  }

  void add(size_t start, size_t end, std::string t) { edits.push_back({start, end, std::move(t), edits.size()}); }

  // An insertion at an offset: on a line of its own.
  void insertLine(size_t at, std::string_view line) {
    std::string t;
    if (at > 0 && text[at - 1] != '\n') t += eol;
    t += lined(line) + eol;
    add(at, at, std::move(t));
  }

  // The end of the entry a path lies in, in the file, or the end of the text.
  size_t entryEnd(const Path& path) const {
    for (size_t n = path.size(); n > 0; --n) {
      if (!isEntryPart(path[n - 1])) continue;
      if (const table* t = file.findTable(Path(path.begin(), path.begin() + static_cast<long>(n)))) return t->blockEnd;
    }
    return text.size();
  }

  bool coveredPath(const Path& p) const {
    for (size_t n = 1; n <= p.size(); ++n) {
      if (covered.contains(keyOf(Path(p.begin(), p.begin() + static_cast<long>(n))))) return true;
    }
    return false;
  }

  // The render's table that holds a key of after (the longest header path
  // that begins it).
  const table* afterTableOf(const Path& path) const {
    const table* best = nullptr;
    for (const table& t : after.tables) {
      if (t.path.size() < path.size() && startsWith(path, t.path) && (!best || t.path.size() > best->path.size())) best = &t;
    }
    return best;
  }

  // The key-value text of the render's subtree at path as one inline table.
  std::string inlineOf(const Path& path) const {
    std::string items;
    for (const place& p : after.places) {
      if (p.path.size() <= path.size() || !startsWith(p.path, path) || p.isInlineTable) continue;
      // Only the outermost items: a nested inline table's own items are in
      // its value.
      bool nested = false;
      for (size_t n = path.size() + 1; n < p.path.size(); ++n) {
        if (after.find(Path(p.path.begin(), p.path.begin() + static_cast<long>(n)))) nested = true;
      }
      if (nested) continue;
      items += (items.empty() ? "" : ", ") + relativeKey(p.path, path.size()) + " = " + p.value;
    }
    for (const place& p : after.places) {
      if (p.path.size() == path.size() + 1 && startsWith(p.path, path) && p.isInlineTable) {
        items += (items.empty() ? "" : ", ") + relativeKey(p.path, path.size()) + " = " + p.value;
      }
    }
    return "{ " + items + " }";
  }

  // Whether the file assigns a key below path (a dotted key, a sub-table).
  bool fileHoldsBelow(const Path& path) const {
    for (const place& p : file.places) {
      if (p.path.size() > path.size() && startsWith(p.path, path)) return true;
    }
    for (const table& t : file.tables) {
      if (t.path.size() > path.size() && startsWith(t.path, path)) return true;
    }
    return false;
  }

  pending* pendingTable(const Path& path) {
    for (pending& p : tables) {
      if (p.path == path) return &p;
    }
    return nullptr;
  }

  // A key of after that the file lacks goes into the nearest table or inline
  // table of the file that holds its path.
  void insertMissing(const place& leaf) {
    for (size_t k = leaf.path.size(); k-- > 0;) {
      const Path container(leaf.path.begin(), leaf.path.begin() + static_cast<long>(k));
      const table* t = k == 0 ? nullptr : file.findTable(container);
      const place* in = k == 0 || t ? nullptr : file.find(container);
      pending* queued = k == 0 || t || in ? nullptr : pendingTable(container);
      if (k > 0 && !t && !queued && !(in && in->value.starts_with("{"))) continue;
      const Path sub(leaf.path.begin(), leaf.path.begin() + static_cast<long>(k + 1));
      const place* whole = after.find(sub);
      std::string line;
      if (whole && fileHoldsBelow(sub)) {
        // The file spells the table out in dotted keys: one more of them.
        line = relativeKey(leaf.path, k) + " = " + leaf.value;
      } else if (whole) {
        line = relativeKey(sub, k) + " = " + whole->value + (in ? std::string() : whole->tail);
        covered.insert(keyOf(sub));
      } else if (in) {
        line = relativeKey(sub, k) + " = " + inlineOf(sub);
        covered.insert(keyOf(sub));
      } else {
        // The render has a table of its own there: the file gets it too.
        const table* home = afterTableOf(leaf.path);
        if (!home) return;
        pending* p = pendingTable(home->path);
        if (!p) {
          const bool inEntry = std::any_of(home->path.begin(), home->path.end(),
                                           [](const std::string& s) { return isEntryPart(s); });
          tables.push_back({home->path, home->header, "", inEntry ? entryEnd(home->path) : text.size()});
          p = &tables.back();
        }
        // The render's own line of the key in that table, inline values whole.
        const Path own(leaf.path.begin(), leaf.path.begin() + static_cast<long>(home->path.size() + 1));
        if (const place* line = after.find(own)) {
          covered.insert(keyOf(own));
          p->lines += relativeKey(own, home->path.size()) + " = " + line->value + line->tail + "\n";
          return;
        }
        p->lines += relativeKey(leaf.path, home->path.size()) + " = " + leaf.value + leaf.tail + "\n";
        return;
      }
      if (queued) {
        queued->lines += line + "\n";
      } else if (in) {
        if (in->lastItemEnd != npos) {
          add(in->lastItemEnd, in->lastItemEnd, ", " + line);
        } else {
          add(in->closeBrace, in->closeBrace, " " + line + " ");
        }
      } else {
        insertLine(t ? t->insertAt : file.topInsertAt, line);
      }
      return;
    }
  }

  // The entry of after at path, with its sub-tables, as the render wrote it.
  std::string entryBlock(const table& e) const {
    const size_t end = e.blockEnd;
    std::string block(afterText.substr(e.start, end - e.start));
    while (block.ends_with('\n') || block.ends_with('\r')) block.pop_back();
    return block;
  }

  // Whether the file has an entry of the array at path.
  bool fileHasEntries(const Path& array) const {
    return std::any_of(file.tables.begin(), file.tables.end(), [&](const table& f) {
      return f.isArray && f.path.size() == array.size() + 1 && startsWith(f.path, array);
    });
  }

  // An array the file has no entry of, while the configuration holds entries
  // (the built-in ones): every entry goes in, or the file would read as the
  // new entries alone.
  void wholeArray(const Path& array) {
    if (covered.contains(keyOf(array))) return;
    covered.insert(keyOf(array));
    std::string blocks;
    for (const table& e : after.tables) {
      if (!e.isArray || e.path.size() != array.size() + 1 || !startsWith(e.path, array)) continue;
      blocks += (blocks.empty() ? "" : "\n\n") + entryBlock(e);
    }
    if (blocks.empty()) return;
    const size_t at = entryEnd(array);
    std::string t;
    if (at > 0 && text[at - 1] != '\n') t += eol;
    if (!text.empty()) t += eol;
    t += lined(blocks) + eol;
    if (at < text.size()) t += eol;
    add(at, at, std::move(t));
  }

  // The array of the first entry on path that the file lacks, when the file
  // has no entry of that array at all.
  std::optional<Path> arrayMissingFor(const Path& path) const {
    for (size_t n = 1; n <= path.size(); ++n) {
      if (!isEntryPart(path[n - 1])) continue;
      const Path entry(path.begin(), path.begin() + static_cast<long>(n));
      if (file.findTable(entry)) continue;
      const Path array(entry.begin(), entry.end() - 1);
      if (!fileHasEntries(array)) return array;
      return std::nullopt;
    }
    return std::nullopt;
  }

  void entries() {
    for (const table& e : before.tables) {
      if (!e.isArray || after.findTable(e.path)) continue;
      covered.insert(keyOf(e.path));
      if (const table* f = file.findTable(e.path); f && f->isArray) add(f->start, f->blockEnd, "");
    }
    for (const table& e : after.tables) {
      if (!e.isArray || before.findTable(e.path) || file.findTable(e.path)) continue;
      if (coveredPath(e.path)) continue;
      if (auto array = arrayMissingFor(e.path)) {
        wholeArray(*array);
        continue;
      }
      covered.insert(keyOf(e.path));
      // After the last entry of the same array in the file, else at the end
      // of the entry it belongs to, else at the end of the file.
      const Path parent(e.path.begin(), e.path.end() - 1);
      size_t at = npos;
      for (const table& f : file.tables) {
        if (f.isArray && f.path.size() == e.path.size() && startsWith(f.path, parent)) at = f.blockEnd;
      }
      const bool atEnd = at == npos;
      if (atEnd) at = entryEnd(parent);
      std::string t;
      if (at > 0 && text[at - 1] != '\n') t += eol;
      if (at == text.size() && !text.empty()) t += eol;
      t += lined(entryBlock(e)) + eol;
      if (at < text.size() && !atEnd) t += eol;
      add(at, at, std::move(t));
    }
  }

  void keys() {
    for (const place& a : after.places) {
      if (a.isInlineTable || coveredPath(a.path)) continue;
      const place* b = before.find(a.path);
      if (b && !b->isInlineTable && b->value == a.value && !forced.contains(keyOf(a.path))) continue;
      if (auto array = arrayMissingFor(a.path)) {
        wholeArray(*array);
        continue;
      }
      if (const place* f = file.find(a.path); f && !f->isInlineTable) {
        if (f->value != a.value) add(f->valueStart, f->valueEnd, lined(a.value));
        continue;
      }
      insertMissing(a);
    }
    for (const place& b : before.places) {
      if (b.isInlineTable || after.find(b.path) || coveredPath(b.path)) continue;
      // A key of an inline table the render dropped whole leaves with its
      // table when the file has that table as one line.
      const place* f = file.find(b.path);
      if (!f) continue;
      add(f->removeStart, f->removeEnd, "");
    }
    for (const place& b : before.places) {
      if (!b.isInlineTable || after.find(b.path)) continue;
      if (const place* f = file.find(b.path); f && f->isInlineTable) add(f->removeStart, f->removeEnd, "");
    }
  }

  std::string apply() {
    for (const pending& p : tables) {
      std::string t;
      if (p.at > 0 && text[p.at - 1] != '\n') t += eol;
      if (p.at == text.size() && !text.empty()) t += eol;
      t += lined(p.header + "\n" + p.lines);
      if (p.at < text.size()) t += eol;
      add(p.at, p.at, std::move(t));
    }
    std::stable_sort(edits.begin(), edits.end(), [](const edit& a, const edit& b) {
      return a.start != b.start ? a.start < b.start : a.seq < b.seq;
    });
    std::string out;
    size_t pos = 0;
    for (const edit& e : edits) {
      if (e.start < pos) continue;  // inside a span already replaced
      out += text.substr(pos, e.start - pos);
      out += e.text;
      pos = e.end;
    }
    out += text.substr(pos);
    return out;
  }
};

}  // namespace

std::string editUserFileText(std::string_view existing, std::string_view before, std::string_view after,
                             const std::vector<std::vector<std::string>>& changed) {
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  const bool hasBOM = existing.starts_with(bom);
  const std::string_view text = hasBOM ? existing.substr(bom.size()) : existing;
  const size_t nl = text.find('\n');
  const std::string eol = nl != npos && nl > 0 && text[nl - 1] == '\r' ? "\r\n" : "\n";
  const indexed file = indexOf(text), was = indexOf(before), now = indexOf(after);
  editor e{text, eol, file, was, now, after, {}, {}, {}, {}};
  for (const Path& p : changed) e.forced.insert(keyOf(p));
  e.entries();
  e.keys();
  std::string out = e.apply();
  return hasBOM ? std::string(bom) + out : out;
}

}  // namespace qm::config
