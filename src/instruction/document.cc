/*
 * Collects the instruction documents that apply to a target and turns them into a text block, host
 * checks and sensitive paths. Resolve builds the folder chain from root to target, and
 * searchFolder reads each candidate through readConfined and inlines its imports through
 * expandImports, which calls itself for nested files. One importRun passes through the whole call,
 * so search order matters: a file inlined for an outer folder is only marked as loaded when an
 * inner one imports it. Resolve then drops repeated bodies, and Block and the Extract functions
 * work on the list it returns.
 */
#include "instruction/document.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "fileutil/encoding/encoding.h"
#include "fileutil/paths.h"
#include "hash/hash.h"
#include "platform/confined_root.h"
#include "platform/userdirs.h"
#include "text/quote.h"
#include "text/strings.h"

namespace qm::instruction {
namespace fs = std::filesystem;
namespace {

// An instruction file larger than this is not standing guidance.
constexpr size_t kMaxDocumentBytes = 1 << 20;

// A blank path gives "", which the callers read as no path. If the path cannot be made absolute,
// it is only normalized as text.
std::string absolutePath(std::string_view p) {
  if (text::TrimSpace(p).empty()) return "";
  auto abs = fileutil::Abs(p);
  return abs ? *abs : fs::path(p).lexically_normal().string();
}

std::string realDirectory(std::string_view p) {
  auto real = fileutil::EvalSymlinks(p);
  return real ? *real : absolutePath(p);
}

// The path below base, "/"-separated, or nothing when it leaves base.
std::optional<std::string> localRel(const std::string& base, const std::string& p) {
  // Compares text only and follows no links, so both paths must be in the same form. With base /w,
  // /w/a/b gives "a/b", /w itself gives "." and /x gives "../x", which is refused.
  if (base.empty() || p.empty()) return std::nullopt;
  fs::path rel = fs::path(p).lexically_relative(base);
  if (rel.empty()) return std::nullopt;
  const std::string s = rel.generic_string();
  // Only ".." as a whole first part leaves the base; a file named "..notes" stays inside.
  if (s == ".." || s.starts_with("../") || fs::path(s).is_absolute()) return std::nullopt;
  return s;
}

// The base counts as within itself. Links are not resolved here, so a caller that cares about them
// passes resolved paths.
bool pathWithin(const std::string& p, const std::string& base) {
  const std::string a = absolutePath(p), b = absolutePath(base);
  return !a.empty() && !b.empty() && localRel(b, a).has_value();
}

std::string nearestGitRoot(const std::string& start) {
  std::error_code ec;
  for (fs::path d = absolutePath(start); !d.empty(); d = d.parent_path()) {
    // Tests existence only, so a .git file marks a root as well as a .git folder does.
    if (fs::exists(d / ".git", ec)) return d.string();
    // The file system root is its own parent; without this stop the loop would never end.
    if (d == d.parent_path()) break;
  }
  return "";
}

// Three outcomes: text with an identity, empty text for a missing, blank or unreadable file, and
// refused when the file resolves to a place outside the boundary.
struct readOutcome {
  std::string text;      // trimmed; empty: not found
  std::string identity;  // the file's resolved absolute path
  bool refused = false;
};

// The file's resolved path, else its absolute form: two links to one file
// are one file.
std::string physicalIdentity(const std::string& p) {
  auto real = fileutil::EvalSymlinks(p);
  return real ? absolutePath(*real) : absolutePath(p);
}

// Tries the path as spelled, then its resolved form, both relative to the resolved boundary. The
// second try is needed when the boundary is itself reached through a link, because the spelled
// path then does not lie below the resolved base as text.
readOutcome readConfined(const std::string& boundary, const std::string& p) {
  readOutcome out;
  const std::string base = realDirectory(boundary);
  auto root = platform::ConfinedRoot::Open(base);
  if (!root) return out;
  auto readRel = [&](const std::string& rel) -> std::optional<std::string> {
    auto f = (*root)->OpenFile(rel, true);
    if (!f) return std::nullopt;
    auto bytes = (*f)->ReadUpTo(kMaxDocumentBytes);
    if (!bytes) return std::nullopt;
    return text::Trimmed(fileutil::encoding::DecodeToUTF8(*bytes));
  };
  auto found = [&](std::string got) {
    out.text = std::move(got);
    // A blank file gets no identity, so it can never enter the loaded or expanding sets.
    if (!out.text.empty()) out.identity = physicalIdentity(p);
    return out;
  };
  if (auto rel = localRel(base, absolutePath(p))) {
    if (auto got = readRel(*rel)) return found(std::move(*got));
  }
  auto resolved = fileutil::EvalSymlinks(p);
  // A path that does not resolve, such as a missing file, is reported as not found and not as
  // refused.
  if (!resolved) return out;
  if (auto rel = localRel(base, *resolved)) {
    if (auto got = readRel(*rel)) return found(std::move(*got));
    return out;
  }
  out.refused = true;
  return out;
}

// Imports nest at most this deep, and one Resolve inlines at most this much.
constexpr int kMaxImportDepth = 5;
// 4 MiB, summed over the trimmed text of imported files across all documents of the run. The
// documents' own text does not count.
constexpr size_t kMaxImportedBytes = 4 << 20;

// "@docs/style.md", "@./notes.md", "@AGENTS.md": an at sign, no blanks, and a
// target that looks like a path. A bare "@word" is plain text.
std::optional<std::string> parseImportTarget(std::string_view line) {
  // "@AGENTS.md" passes because of its dot and "@docs/x" because of its slash. "@word" has
  // neither, "@two words.md" has a blank, and a lone "@" is too short.
  std::string_view t = text::TrimSpace(line);
  if (t.size() < 2 || t[0] != '@') return std::nullopt;
  if (t.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
  std::string_view target = t.substr(1);
  if (target.find_first_of("/\\.") == std::string_view::npos) return std::nullopt;
  return std::string(target);
}

// Both separators count: instruction files are shared between hosts.
std::string slashed(std::string_view p) {
  std::string out(p);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// path is filled only when code is empty. A symlink escape leaves root set beside the code, so
// code must be tested first.
struct importTarget {
  std::string path;
  std::string root;
  std::string code;  // a rejection
};

// Checks twice: the path as text must lie under one of the roots, and then its resolved form must
// lie under that same root resolved. The first matching root is used, and it also becomes the read
// boundary and the base of the displayed path.
importTarget confinedImportPath(const std::string& target, const std::string& folder,
                                const std::vector<std::string>& roots) {
  importTarget out;
  std::string p;
  if (target == "~" || target.starts_with("~/") || target.starts_with("~\\")) {
    auto home = platform::UserHomeDir();
    if (!home || text::TrimSpace(*home).empty()) {
      out.code = "import_outside_source";
      return out;
    }
    // Leading separators must go, since joining an absolute path would replace the home folder:
    // "~//etc" would become /etc instead of etc below home.
    std::string rest = target.substr(1);
    while (!rest.empty() && (rest[0] == '/' || rest[0] == '\\')) rest.erase(0, 1);
    p = (fs::path(*home) / slashed(rest)).lexically_normal().string();
  } else if (target.starts_with("~")) {
    // "~other/x" would name another user's home, which is not looked up.
    out.code = "import_outside_source";
    return out;
  } else {
    fs::path q = fs::path(slashed(target)).lexically_normal();
    // A relative target starts at the importing file's folder, not at the workspace root.
    if (q.is_relative()) q = (fs::path(folder) / q).lexically_normal();
    p = q.string();
  }
  const std::string abs = absolutePath(p);
  for (const std::string& r : roots) {
    if (pathWithin(abs, r)) {
      out.root = r;
      break;
    }
  }
  if (out.root.empty()) {
    out.code = "import_outside_source";
    return out;
  }
  // The root is resolved too, so a root reached through a link does not reject its own files. A
  // missing file passes here and is reported as unreadable after the read.
  if (auto real = fileutil::EvalSymlinks(abs); real && !pathWithin(*real, realDirectory(out.root))) {
    out.code = "import_symlink_escape";
    return out;
  }
  out.path = abs;
  return out;
}

// What one Resolve shares between its documents' imports.
struct importRun {
  // Identities of files already placed in full, either as a document or as an import.
  std::set<std::string> loaded;
  size_t importedBytes = 0;
  std::vector<Diagnostic>* diags = nullptr;
};

// The first root is shown without a prefix; any other gets its folder name, as in
// ".claude/style.md". The result goes into a quoted attribute, which is why it is escaped.
std::string importDisplayPath(const std::string& p, const std::string& root, const std::vector<std::string>& roots) {
  std::string shown = p;
  if (auto rel = localRel(absolutePath(root), p)) shown = *rel;
  if (!roots.empty() && root != roots.front()) shown = fs::path(root).filename().string() + "/" + shown;
  return text::HTMLEscape(slashed(shown));
}

std::string expandImports(std::string_view body, const std::string& source, const std::vector<std::string>& roots,
                          int depth, std::set<std::string>& expanding, importRun& run, std::vector<Import>& imports) {
  // A document is depth 0 and its direct imports depth 1. A file at depth 5 is still inlined, but
  // its text comes back unchanged, so import lines in it stay plain text without a mark or a
  // diagnostic.
  if (depth >= kMaxImportDepth) return std::string(body);
  const std::string folder = fs::path(source).parent_path().string();
  std::vector<std::string> lines;
  int n = 0;
  for (std::string_view line : text::Split(body, "\n")) {
    ++n;
    std::string out(line);
    auto target = parseImportTarget(line);
    if (!target) {
      lines.push_back(std::move(out));
      continue;
    }
    // Records the rejection and also marks the line, so a reader of the text sees that the import
    // is absent. The original line is kept in front of the mark.
    auto note = [&](const std::string& code, const std::string& path) {
      run.diags->push_back(
          {code, path, source, n, "rejected instruction import " + text::Quote(path) + " from " + text::Quote(source)});
      out += "  <!-- rejected: " + code + " -->";
    };
    importTarget t = confinedImportPath(*target, folder, roots);
    if (!t.code.empty()) {
      note(t.code, *target);
      lines.push_back(std::move(out));
      continue;
    }
    // The outcomes are tested in order: refused, unreadable or over the total, cycle, already
    // loaded. A file enters loaded only once its expansion is finished, so one that is still open
    // is found through expanding.
    readOutcome got = readConfined(t.root, t.path);
    if (got.refused) {
      note("import_symlink_escape", t.path);
    } else if (got.text.empty() || run.importedBytes + got.text.size() > kMaxImportedBytes) {
      // Missing, blank and over-limit files share this code, and the line stays as written without
      // a mark.
      run.diags->push_back(
          {"import_unreadable", t.path, source, n, "instruction import " + text::Quote(t.path) + " could not be read"});
    } else if (expanding.contains(got.identity)) {
      run.diags->push_back({"import_cycle", t.path, source, n,
                            "instruction import cycle from " + text::Quote(source) + " to " + text::Quote(t.path)});
      out += "  <!-- skipped: import cycle -->";
    } else if (run.loaded.contains(got.identity)) {
      // A repeat is normal, so it gets a mark but no diagnostic.
      out += "  <!-- skipped: already loaded above -->";
    } else {
      // Charged before the nested call, so that files imported further in are measured against
      // what is already used.
      run.importedBytes += got.text.size();
      expanding.insert(got.identity);
      const std::string inner = expandImports(got.text, t.path, roots, depth + 1, expanding, run, imports);
      // The identity moves from open to loaded only now. Left in expanding, a later sibling import
      // of the same file would be reported as a cycle.
      expanding.erase(got.identity);
      run.loaded.insert(got.identity);
      imports.push_back({t.path, source});
      out = "<instruction-import path=\"" + importDisplayPath(t.path, t.root, roots) + "\">\n" + inner +
            "\n</instruction-import>";
    }
    lines.push_back(std::move(out));
  }
  return text::Join(lines, "\n");
}

// User documents may import from the user folder and the home folder's
// agent folders.
std::vector<std::string> userImportRoots(const std::string& user_dir) {
  std::vector<std::string> roots;
  auto add = [&](const std::string& r) {
    const std::string a = absolutePath(r);
    if (!a.empty() && std::find(roots.begin(), roots.end(), a) == roots.end()) roots.push_back(a);
  };
  // The user folder must come first, because importDisplayPath shows paths of the first root
  // without a prefix. add drops duplicates, as when the user folder is ~/.quillmot itself.
  add(user_dir);
  if (auto home = platform::UserHomeDir(); home && !text::TrimSpace(*home).empty()) {
    for (const char* sub : {".quillmot", ".agents", ".agent", ".claude"}) add((fs::path(*home) / sub).string());
  }
  return roots;
}

// The priority decides only which of several equal bodies is kept; it does not sort the output.
struct candidate {
  Document doc;
  int priority = 0;
};

// Each name that has text becomes a candidate; finding one does not stop the search for the next.
// A missing or blank file is passed over silently, while one outside the boundary leaves a
// diagnostic.
void searchFolder(const std::string& folder, const std::vector<std::string>& names, const std::string& scope,
                  const std::string& boundary, const std::vector<std::string>& import_roots, int depth, int priority,
                  std::vector<candidate>& out, importRun& run) {
  for (const std::string& name : names) {
    const std::string p = (fs::path(folder) / name).string();
    readOutcome got = readConfined(boundary, p);
    if (got.refused) {
      run.diags->push_back(
          {"document_symlink_escape", p, "", 0,
           "rejected instruction document " + text::Quote(p) + " outside boundary " + text::Quote(boundary)});
      continue;
    }
    if (got.text.empty()) continue;
    candidate c;
    c.doc.Path = absolutePath(p);
    c.doc.Scope = scope;
    c.doc.Directory = folder;
    // Seeded with the document itself, so a file that imports itself, directly or through others,
    // is caught as a cycle.
    std::set<std::string> expanding = {got.identity};
    c.doc.Body = expandImports(got.text, c.doc.Path, import_roots, 0, expanding, run, c.doc.Imports);
    // Later documents that import this file get a mark instead of a second copy. The document
    // search itself does not consult loaded, so a file imported earlier can still be a document of
    // its own.
    run.loaded.insert(got.identity);
    c.doc.Depth = depth;
    c.priority = priority;
    out.push_back(std::move(c));
  }
}

std::string joinSlash(const std::string& a, const std::string& b) { return a + "/" + b; }

bool markdownHeading(std::string_view line, std::string& heading) {
  // Needs a space after the hashes and some text, so "#title" and "##" are not headings. Closing
  // hashes are dropped: "# Title #" gives "Title".
  std::string_view t = text::TrimSpace(line);
  size_t hashes = 0;
  while (hashes < t.size() && t[hashes] == '#') ++hashes;
  if (hashes == 0 || hashes >= t.size() || t[hashes] != ' ') return false;
  std::string_view rest = text::TrimSpace(t.substr(hashes));
  while (!rest.empty() && rest.back() == '#') rest.remove_suffix(1);
  rest = text::TrimSpace(rest);
  if (rest.empty()) return false;
  heading = std::string(rest);
  return true;
}

// Calls f with the lines that follow a "Quillmot host checks" heading, with a zero-based index
// into the body. The next heading of any level closes the section, and the state starts closed for
// each document, so a section does not run on into the next one.
template <typename F>
void forEachHostCheckLine(const std::vector<Document>& docs, F f) {
  for (const Document& d : docs) {
    bool open = false;
    auto lines = text::Split(d.Body, "\n");
    for (size_t i = 0; i < lines.size(); ++i) {
      std::string_view line = lines[i];
      if (line.ends_with("\r")) line.remove_suffix(1);
      std::string heading;
      if (markdownHeading(line, heading)) {
        open = text::EqualFold(heading, "Quillmot host checks");
        continue;
      }
      if (open) f(d, line, i);
    }
  }
}

// Takes "- " and "* " bullets and compares the prefix without regard to case: "*   VERIFY:   go
// vet" with "verify:" gives "go vet". A bullet with no value gives nothing.
std::optional<std::string> prefixedBullet(std::string_view line, std::string_view prefix) {
  std::string_view t = text::TrimSpace(line);
  if (!t.starts_with("- ") && !t.starts_with("* ")) return std::nullopt;
  std::string_view rest = text::TrimSpace(t.substr(2));
  if (rest.size() < prefix.size() || !text::EqualFold(rest.substr(0, prefix.size()), prefix)) return std::nullopt;
  std::string value = text::Trimmed(rest.substr(prefix.size()));
  if (value.empty()) return std::nullopt;
  return value;
}

}  // namespace

// The order matters: when two files in a folder have equal bodies, the earlier name is kept.
const std::vector<std::string>& ProjectNames() {
  static const std::vector<std::string> names = {"QUILLMOT.md", "AGENTS.md", "CLAUDE.md"};
  return names;
}

const std::vector<std::string>& LocalNames() {
  static const std::vector<std::string> names = {"QUILLMOT.local.md", "AGENTS.local.md", "CLAUDE.local.md"};
  return names;
}

// Works in a fixed order: settle root and target, search the user folder, search the chain from
// the root inwards, then remove repeated bodies. Problems along the way become diagnostics and do
// not stop the call.
Resolved Resolve(std::string_view workspace_root, std::string_view target_in, std::string_view user_dir) {
  Resolved out;
  std::string target = absolutePath(target_in.empty() ? "." : target_in);
  std::string root = absolutePath(workspace_root);
  if (root.empty()) {
    root = nearestGitRoot(target);
    if (root.empty()) root = target;
  }
  if (!pathWithin(target, root)) {
    out.diagnostics.push_back(
        {"target_outside_workspace", target, "", 0,
         "instruction target " + text::Quote(target) + " is outside workspace " + text::Quote(root)});
    // The call goes on with the root as target, so the root's own documents still apply.
    target = root;
  }
  std::vector<candidate> cands;
  importRun run;
  run.diags = &out.diagnostics;
  if (!user_dir.empty()) {
    const std::string u(user_dir);
    searchFolder(u, ProjectNames(), "user", u, userImportRoots(u), -1, 0, cands, run);
  }
  // Root /w and target /w/a/b give /w, /w/a and /w/a/b. When the target is the root, the chain has
  // one entry.
  std::vector<std::string> chain = {root};
  if (auto rel = localRel(root, target); rel && *rel != ".") {
    for (std::string_view part : text::Split(*rel, "/")) {
      if (part.empty() || part == ".") continue;
      chain.push_back((fs::path(chain.back()) / part).string());
    }
  }
  for (size_t i = 0; i < chain.size(); ++i) {
    const int pos = static_cast<int>(i);
    // Priorities rise by two for each level: 10 and 11 at the root, 12 and 13 one level down. A
    // local file therefore beats its own folder but loses to any deeper one, and user documents at
    // 0 lose to all of them. The boundary stays the root at every level.
    searchFolder(chain[i], ProjectNames(), i == 0 ? "project" : "ancestor", root, {root}, pos, 10 + 2 * pos, cands,
                 run);
    searchFolder(chain[i], LocalNames(), "local", root, {root}, pos, 11 + 2 * pos, cands, run);
  }
  // One document per body: the most specific wins, the earlier on a tie.
  std::map<std::string, size_t> winner;
  for (size_t i = 0; i < cands.size(); ++i) {
    // The key is taken after imports are expanded, so two files count as equal only if their final
    // bodies match.
    const std::string key = hash::Sha256Hex(cands[i].doc.Body);
    auto [it, fresh] = winner.emplace(key, i);
    if (!fresh && cands[i].priority > cands[it->second].priority) it->second = i;
  }
  // The map is ordered by hash; collecting the indexes in a set brings back the search order,
  // least specific first.
  std::set<size_t> keep;
  for (const auto& [key, idx] : winner) keep.insert(idx);
  for (size_t idx : keep) {
    Document d = std::move(cands[idx].doc);
    // Numbered after the repeats are gone, so Order runs from 0 without gaps.
    d.Order = static_cast<int>(out.docs.size());
    out.docs.push_back(std::move(d));
  }
  return out;
}

std::string Block(const std::vector<Document>& docs) {
  if (docs.empty()) return "";
  std::string root;
  for (const Document& d : docs) {
    if (d.Scope == "user" || d.Depth < 0 || text::TrimSpace(d.Directory).empty()) continue;
    fs::path r = absolutePath(d.Directory);
    // The workspace root is not stored in a document, so it is recovered by climbing Depth
    // parents: /w/pkg at depth 1 gives /w. The first document that is not a user one is enough.
    for (int i = 0; i < d.Depth; ++i) r = r.parent_path();
    root = r.string();
    break;
  }
  auto displayPath = [&](const Document& d) {
    const std::string base = fs::path(d.Path).filename().string();
    if (d.Scope == "user") return "user/" + base;
    if (!root.empty())
      if (auto rel = localRel(root, d.Path)) return "workspace/" + *rel;
    // Reached when no root was recovered or the path lies outside it; the scope then stands in for
    // the folder.
    return joinSlash(d.Scope.empty() ? "workspace" : d.Scope, base);
  };
  auto displayFolder = [&](const Document& d) -> std::string {
    if (!root.empty())
      if (auto rel = localRel(root, absolutePath(d.Directory)); rel && *rel != ".") return "workspace/" + *rel;
    return "workspace";
  };
  std::string out =
      "# Instructions\n\nStanding guidance resolved for this workspace and target path. Later entries are more "
      "specific and take precedence when rules conflict; the current user request still has highest priority.\n";
  for (const Document& d : docs) {
    out += "\n## " + displayPath(d) + " (" + d.Scope;
    if (d.Scope != "user" && !text::TrimSpace(d.Directory).empty()) out += ", applies to " + displayFolder(d);
    out += ")\n\n" + text::Trimmed(d.Body) + "\n";
  }
  return text::Trimmed(out);
}

// Repeats are judged by the exact command across all documents, and the first one keeps its path.
// The line number counts from 1 in the expanded Body.
std::vector<VerifyCheck> ExtractHostChecks(const std::vector<Document>& docs) {
  std::vector<VerifyCheck> out;
  std::set<std::string> seen;
  forEachHostCheckLine(docs, [&](const Document& d, std::string_view line, size_t i) {
    auto cmd = prefixedBullet(line, "verify:");
    if (cmd && seen.insert(*cmd).second) out.push_back({*cmd, d.Path, static_cast<int64_t>(i + 1)});
  });
  return out;
}

// Uses the same sections and bullets as ExtractHostChecks but keeps only the path text, in order
// of first appearance.
std::vector<std::string> ExtractSensitivePaths(const std::vector<Document>& docs) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  forEachHostCheckLine(docs, [&](const Document&, std::string_view line, size_t) {
    auto p = prefixedBullet(line, "sensitive:");
    if (p && seen.insert(*p).second) out.push_back(*p);
  });
  return out;
}

}  // namespace qm::instruction
