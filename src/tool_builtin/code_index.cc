/*
 * Lists the symbols declared in source files, reading the files afresh on each call. Execute
 * checks the arguments, collectCodeSymbols picks and sorts the files, and parseCodeFile sends each
 * one to the Go parser or to the line patterns. Both routes yield the same codeSymbol records,
 * which are then sorted, filtered by kind and query, cut to the limit and printed one per line. A
 * truncated flag travels along with them, so the answer can say that something may have been left
 * out.
 */
#include "tool_builtin/code_index.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "goparse/parser.h"
#include "text/printf.h"
#include "text/strings.h"
#include "tool_builtin/walk.h"

namespace qm::tool::builtin {

namespace {

namespace fs = std::filesystem;

constexpr int64_t kCodeIndexDefaultLimit = 100;
constexpr int64_t kCodeIndexMaxLimit = 200;
constexpr size_t kCodeIndexMaxFiles = 2000;
constexpr uintmax_t kCodeIndexMaxFileBytes = 1 << 20;
constexpr size_t kCodeIndexMaxLine = 64 * 1024;

// Folder names are matched exactly, and only below the root of a walk.
const std::set<std::string, std::less<>>& codeIndexSkipDirs() {
  static const std::set<std::string, std::less<>> names{".git",     "dist",        ".idea",       ".next",
                                                        "build",    "target",      "vendor",      ".vscode",
                                                        "coverage", "__pycache__", "node_modules"};
  return names;
}

const std::set<std::string, std::less<>>& codeIndexExtensions() {
  static const std::set<std::string, std::less<>> exts{".c",  ".h",  ".cc",  ".cs",  ".go",  ".js",  ".kt",  ".py",
                                                       ".rs", ".ts", ".cpp", ".hpp", ".jsx", ".kts", ".tsx", ".java"};
  return exts;
}

struct codeIndexArgs {
  std::string action, path = ".", query, kind;
  int64_t limit = kCodeIndexDefaultLimit;
};

// Reduces a receiver type to its name: *Server gives "Server" and p.T gives "p.T". Any other form,
// such as the generic L[E], gives an empty string, and the method is then shown without a parent.
std::string exprName(const goparse::Node& t) {
  if (t.Kind == "Ident") return t.Text;
  if (t.Kind == "StarExpr" && t.Children.size() == 1) return exprName(t.Children[0]);
  if (t.Kind == "SelectorExpr" && t.Children.size() == 2) {
    const std::string q = exprName(t.Children[0]);
    return q + "." + t.Children[1].Text;
  }
  return "";
}

// Shortens a path under workDir by comparing text only, without touching the disk: with workDir
// /w, /w/sub/a.go becomes sub/a.go, while /o.py would be ../o.py and so keeps its full form.
std::string displayPath(const std::string& workDir, const std::string& p) {
  std::string out = p;
  if (!workDir.empty()) {
    std::error_code ec;
    const fs::path rel = fs::path(p).lexically_relative(fs::path(workDir));
    const std::string r = rel.generic_string();
    if (!rel.empty() && r != ".." && !r.starts_with("../")) out = rel.string();
    (void)ec;
  }
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// The symbols of one line-pattern file; an over-long line drops the file.
Result<std::vector<codeSymbol>> parseText(const std::string& p, const std::string& display) {
  const auto matchers = codeIndexMatchers(codeIndexExtension(p));
  std::ifstream in(p, std::ios::binary);
  if (!in) return Fail(Error::New("open failed"));
  std::vector<codeSymbol> out;
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    // The line with its line break must fit.
    if (line.size() + (in.eof() ? 0 : 1) > kCodeIndexMaxLine) return Fail(Error::New("line too long"));
    n++;
    // Files with "\r\n" line ends would otherwise show the '\r' to the patterns.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The first pattern that matches takes the line, so a line yields at most one symbol and the
    // order of the matchers decides its kind.
    for (const auto& m : matchers) {
      codeSymbol s;
      if (m.match(line, s)) {
        s.File = display;
        s.Line = n;
        out.push_back(std::move(s));
        break;
      }
    }
  }
  if (in.bad()) return Fail(Error::New("read failed"));
  return out;
}

// The size is checked before anything is read, and a file of exactly 1 MiB still passes. An error
// here costs only this one file, since the collector skips it.
Result<std::vector<codeSymbol>> parseCodeFile(const std::string& p, const std::string& display) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(p, ec);
  if (ec) return Fail(Error::New(ec.message()));
  if (size > kCodeIndexMaxFileBytes) return Fail(Error::New("file too large"));
  if (codeIndexExtension(p) != ".go") return parseText(p, display);
  std::ifstream in(p, std::ios::binary);
  std::string src((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Fail(Error::New("read failed"));
  return parseGoSymbols(src, display);
}

struct collected {
  std::vector<codeSymbol> symbols;
  bool truncated = false;
};

// A limit of 0 turns off the early stop, so every chosen file is parsed. The result may hold more
// symbols than the limit; the caller does the exact cut.
Result<collected> collectCodeSymbols(const Context& ctx, const std::string& root, size_t limit, bool outline,
                                     const std::string& workDir, const std::vector<std::string>& forbid) {
  collected out;
  // A forbidden root gives an empty result, not an error, so the answer reads like that of a
  // folder without symbols.
  if (confineRead(forbid, root)) return out;
  std::error_code ec;
  const auto st = fs::status(root, ec);
  if (ec) return Fail(text::GoErrorf("code_index %s: %w", root, Error::New(ec.message())));
  std::vector<std::string> files;
  auto wanted = [](std::string_view p) { return codeIndexExtensions().contains(codeIndexExtension(p)); };
  if (fs::is_directory(st)) {
    auto walked = walkTree(root, [&](const WalkEntry& e) -> Result<WalkStep> {
      if (ctx.Done()) return Fail(ctx.Err());
      // An entry that can't be read is passed over, and one such folder does not fail the whole
      // walk.
      if (e.err) return e.isDir ? WalkStep::SkipDir : WalkStep::Continue;
      if (e.isDir) {
        // The root is exempt from the skip list: asking for a folder named build lists it, while a
        // build folder found further down is passed over.
        if (e.path == root) return WalkStep::Continue;
        if (codeIndexSkipDirs().contains(e.name) || confineRead(forbid, e.path)) return WalkStep::SkipDir;
        return WalkStep::Continue;
      }
      if (e.isRegular && wanted(e.path) && !confineRead(forbid, e.path)) {
        files.push_back(e.path);
        // Stopping at the cap keeps the files the walk met first, not the first ones in sorted
        // order.
        if (files.size() >= kCodeIndexMaxFiles) return WalkStep::Stop;
      }
      return WalkStep::Continue;
    });
    if (!walked) {
      // When the context has ended, its own error is reported, whatever error the walk returned.
      if (ctx.Done()) return Fail(text::GoErrorf("code_index walk %s: %w", root, ctx.Err()));
      return Fail(text::GoErrorf("code_index walk %s: %w", root, walked.error()));
    }
  } else if (wanted(root)) {
    // A single file with an unlisted extension leaves the list empty, which ends as "(no
    // symbols)".
    files.push_back(root);
  }
  // Sorted before parsing, because the early stop below keeps whatever comes first.
  std::sort(files.begin(), files.end());
  // Exactly 2000 files also count as truncated: the walk stops on reaching the cap and can't tell
  // whether more would follow.
  out.truncated = files.size() >= kCodeIndexMaxFiles;
  for (const auto& f : files) {
    if (ctx.Done()) return Fail(ctx.Err());
    auto syms = parseCodeFile(f, displayPath(workDir, f));
    if (!syms) continue;
    for (auto& s : *syms) out.symbols.push_back(std::move(s));
    // Checked after whole files: with limit 3 and files of 2 and 4 symbols, the loop ends holding
    // 6. The flag is set even if the last file just reaches the limit.
    if (outline && limit > 0 && out.symbols.size() >= limit) {
      out.truncated = true;
      break;
    }
  }
  // Files were ordered by full path, but the answer shows display paths, so the order is settled
  // again here. Symbols on one line go by name.
  std::stable_sort(out.symbols.begin(), out.symbols.end(), [](const codeSymbol& a, const codeSymbol& b) {
    if (a.File != b.File) return a.File < b.File;
    if (a.Line != b.Line) return a.Line < b.Line;
    return a.Name < b.Name;
  });
  return out;
}

}  // namespace

// Turns each top-level declaration into symbols, with byte offsets converted to line numbers. A
// text the parser rejects yields an error and no partial list.
Result<std::vector<codeSymbol>> parseGoSymbols(std::string_view src, const std::string& display) {
  QM_ASSIGN_OR_RETURN(const goparse::File f, goparse::ParseFile(src));
  std::vector<codeSymbol> out;
  for (const auto& d : f.Decls) {
    if (d.Keyword == "func") {
      codeSymbol s;
      s.Name = d.Func.Name;
      s.File = display;
      s.Line = goparse::LineAt(src, d.Func.Offset);
      if (d.Receiver) {
        s.Kind = "method";
        s.Parent = exprName(*d.Receiver);
        s.Signature = s.Parent.empty() ? "func " + s.Name : "func (" + s.Parent + ") " + s.Name;
      } else {
        s.Kind = "func";
        s.Signature = "func " + s.Name;
      }
      out.push_back(std::move(s));
      continue;
    }
    if (d.Keyword == "import") continue;
    for (const auto& sp : d.Specs) {
      // One spec can declare several names: "const A, B = 1, 2" gives two symbols with the same
      // line.
      for (const auto& n : sp.Names) {
        codeSymbol s;
        s.Name = n.Name;
        s.File = display;
        s.Line = goparse::LineAt(src, n.Offset);
        if (d.Keyword == "type") {
          s.Kind = sp.TypeKind == "struct" ? "struct" : sp.TypeKind == "interface" ? "interface" : "type";
        } else {
          s.Kind = d.Keyword;
        }
        s.Signature = s.Kind + " " + s.Name;
        out.push_back(std::move(s));
      }
    }
  }
  return out;
}

// An empty list answers "(no symbols)" even when truncated is set, so the note about narrowing
// appears only below real symbols.
std::string formatCodeSymbols(const std::vector<codeSymbol>& symbols, bool truncated) {
  if (symbols.empty()) return "(no symbols)";
  std::string out;
  for (const auto& s : symbols) {
    const std::string shown = s.Parent.empty() ? s.Name : s.Parent + "." + s.Name;
    if (!s.Signature.empty()) {
      out += text::Sprintf("%s:%d: %s %s — %s\n", s.File, s.Line, s.Kind, shown, s.Signature);
    } else {
      out += text::Sprintf("%s:%d: %s %s\n", s.File, s.Line, s.Kind, shown);
    }
  }
  if (truncated) out += "... (truncated; narrow path/query/kind or raise limit)\n";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string CodeIndexTool::Description() const {
  return "Lightweight built-in code symbol index. Prefer lsp_* for language semantics and installed code graph MCP "
         "tools for call graph, impact, and architecture relationships; use this as the local fallback for file "
         "outlines and symbol definition candidates, then verify with read_file or grep.";
}

std::string CodeIndexTool::Schema() const {
  return R"js({"type":"object","properties":{"action":{"type":"string","enum":["outline","search"],"description":"outline lists symbols under path; search finds symbol definition candidates by name."},"path":{"type":"string","description":"File or directory path to inspect (default \".\")."},"query":{"type":"string","description":"Symbol name or substring for action=search."},"kind":{"type":"string","description":"Optional symbol kind filter, such as func, method, class, type, interface, const, var, struct, enum, trait."},"limit":{"type":"integer","minimum":1,"description":"Maximum symbols to return (default 100, max 200)."}},"required":["action"]})js";
}

Result<std::string> CodeIndexTool::Execute(const Context& ctx, std::string_view args) {
  codeIndexArgs a;
  auto r = ArgReader::Parse(args, "codeIndexArgs");
  if (!r) return Fail(invalidArgs(r.error()));
  // All five fields are read before the first result is looked at; the error reported is that of
  // the earliest bad field in this list.
  for (auto res : {r->Str("action", a.action), r->Str("path", a.path), r->Str("query", a.query), r->Str("kind", a.kind),
                   r->Int("limit", a.limit)}) {
    if (!res) return Fail(invalidArgs(res.error()));
  }
  const std::string action = text::ToLowerASCII(text::TrimSpace(a.action));
  if (action != "outline" && action != "search") return Fail(Error::New("action must be outline or search"));
  if (a.path.empty()) a.path = ".";
  // Out-of-range limits are adjusted, not refused: -5 becomes 100 and 500 becomes 200.
  if (a.limit <= 0) a.limit = kCodeIndexDefaultLimit;
  if (a.limit > kCodeIndexMaxLimit) a.limit = kCodeIndexMaxLimit;
  const std::string query = text::ToLowerASCII(text::TrimSpace(a.query));
  const std::string kind = text::ToLowerASCII(text::TrimSpace(a.kind));
  if (action == "search" && query.empty()) return Fail(Error::New("query is required for action=search"));
  const std::string root = a.path == "." && !workDir_.empty() ? workDir_ : resolveIn(workDir_, a.path);
  const bool filtered = !query.empty() || !kind.empty();
  // Only an unfiltered outline may stop early. With a filter, the first symbols collected might
  // all be dropped while the matches sit in later files.
  const size_t collectLimit = action == "outline" && !filtered ? static_cast<size_t>(a.limit) : 0;
  QM_ASSIGN_OR_RETURN(collected c,
                      collectCodeSymbols(ctx, root, collectLimit, action == "outline", workDir_, forbidRoots_));
  std::vector<codeSymbol> kept;
  for (auto& s : c.symbols) {
    if (!kind.empty() && text::ToLowerASCII(s.Kind) != kind) continue;
    // The query is looked for in name, parent and signature together, so "server" also finds the
    // methods of Server. It narrows an outline in the same way.
    if (!query.empty() &&
        text::ToLowerASCII(s.Name + " " + s.Parent + " " + s.Signature).find(query) == std::string::npos) {
      continue;
    }
    kept.push_back(std::move(s));
  }
  bool truncated = c.truncated;
  // The flag from collecting is kept even when few symbols remain, because files beyond the cap
  // were not searched.
  if (kept.size() > static_cast<size_t>(a.limit)) {
    kept.resize(static_cast<size_t>(a.limit));
    truncated = true;
  }
  return formatCodeSymbols(kept, truncated);
}

}  // namespace qm::tool::builtin
