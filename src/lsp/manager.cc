/*
 * Each question about a file ends up at the server for its extension, and the reply comes back as
 * short text. Definition, References and Hover first call prepare, which checks the path, gets a
 * client from resolve, syncs the file and turns a named symbol into a position. The raw reply then
 * passes through withServerOutput and requestOutcome before the parse and format functions shape
 * it. Diagnostics takes the same road without a symbol. The maps clients_ and starting_ are shared
 * between calling threads and guarded by mu_, while the spec table and extension index are filled
 * in the constructor and only read afterwards.
 */
#include "lsp/manager.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "fileutil/osfile.h"
#include "json/decode.h"
#include "path/path.h"
#include "platform/host.h"
#include "platform/process.h"
#include "text/printf.h"
#include "text/strings.h"
#include "text/utf8.h"

namespace qm::lsp {

namespace {

// The longest wait that one Diagnostics call asks of waitDiagnostics.
constexpr auto kDiagnosticsTimeout = std::chrono::seconds(2);

// Both directions of the URI conversion ask here, so paths going out and coming back follow the
// same style.
bool hostWindows() { return platform::HostPathStyle() == path::PathStyle::Windows; }

ServerSpec row(std::string command, std::vector<std::string> args, std::string langID, std::vector<std::string> exts,
               std::string hint) {
  // Filled by position: the bare braces are Env, so a change to the field order in ServerSpec must
  // be matched here.
  return ServerSpec{std::move(command), std::move(args), {}, std::move(langID), std::move(exts), std::move(hint)};
}

// The text from the last "." after the last separator, or "".
std::string_view extensionOf(std::string_view p) {
  // Both separators count on every host. In "dir.v2/Makefile" the last dot is at 3 and the
  // separator at 6, so the dot belongs to the directory and the result is empty.
  const size_t sep = p.find_last_of("/\\");
  const size_t dot = p.rfind('.');
  // The test for npos on sep is needed because npos is the largest size_t: without it, "a.go"
  // would count as having its dot before a separator.
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return {};
  return p.substr(dot);
}

// Copies each part, so the lines do not depend on the buffer they came from. A "\r" stays at the
// end of its line, and text ending in a newline gives one more, empty line.
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> out;
  for (auto part : text::Split(text, "\n")) out.emplace_back(part);
  return out;
}

}  // namespace

// The map key names the running server and appears in error texts; it can differ from the language
// ID, as "bash" and "shellscript" do. Extensions in one row share one server and one language ID,
// so .js files go out under "typescript" and .c files under "cpp".
SpecTable DefaultSpecs() {
  return {
      {"go", row("gopls", {}, "go", {".go"}, "go install golang.org/x/tools/gopls@latest")},
      {"rust", row("rust-analyzer", {}, "rust", {".rs"}, "rustup component add rust-analyzer")},
      {"typescript",
       row("typescript-language-server", {"--stdio"}, "typescript", {".ts", ".tsx", ".js", ".jsx", ".mjs", ".cjs"},
           "npm i -g typescript-language-server typescript")},
      {"python", row("pyright-langserver", {"--stdio"}, "python", {".py", ".pyi"}, "npm i -g pyright")},
      {"cpp", row("clangd", {}, "cpp", {".c", ".h", ".cc", ".cpp", ".cxx", ".hpp", ".hh", ".hxx"},
                  "install clangd (LLVM): apt install clangd / brew install llvm / scoop install llvm")},
      {"csharp", row("csharp-ls", {}, "csharp", {".cs"}, "dotnet tool install --global csharp-ls")},
      {"java", row("jdtls", {}, "java", {".java"},
                   "install eclipse.jdt.ls (jdtls): brew install jdtls / from the JDT-LS releases")},
      {"ruby", row("ruby-lsp", {}, "ruby", {".rb"}, "gem install ruby-lsp")},
      {"php", row("intelephense", {"--stdio"}, "php", {".php"}, "npm i -g intelephense")},
      {"lua", row("lua-language-server", {}, "lua", {".lua"},
                  "install lua-language-server: brew install lua-language-server / scoop install "
                  "lua-language-server")},
      {"bash",
       row("bash-language-server", {"start"}, "shellscript", {".sh", ".bash"}, "npm i -g bash-language-server")},
      {"zig", row("zls", {}, "zig", {".zig"}, "install zls (zigtools/zls) matching your zig version")},
      {"kotlin", row("kotlin-language-server", {}, "kotlin", {".kt", ".kts"},
                     "install kotlin-language-server: brew install kotlin-language-server")},
      {"swift", row("sourcekit-lsp", {}, "swift", {".swift"},
                    "ships with the Swift toolchain (https://www.swift.org/download/)")},
      {"haskell",
       row("haskell-language-server-wrapper", {"--lsp"}, "haskell", {".hs"}, "install via ghcup: ghcup install hls")},
  };
}

// Starts no server; it only builds the lookup tables that resolve uses.
Manager::Manager(std::string wsRoot, SpecTable specs, ReadCheck check)
    : wsRoot_(std::move(wsRoot)), specs_(std::move(specs)), check_(std::move(check)) {
  // The servers hang on a context of the manager's own, not on that of the question that happened
  // to start them, so a server can outlive that question.
  auto [ctx, cancel] = WithCancel(Background());
  root_ = ctx;
  cancel_ = cancel;
  for (const auto& [key, spec] : specs_) {
    // Lowered here and again in resolve, so ".ZZ" in a spec matches "x.zz". If two specs claim one
    // extension, the later key in map order wins.
    for (const auto& ext : spec.Extensions) extIndex_[text::ToLower(ext)] = key;
  }
}

Manager::~Manager() { Close(); }

std::shared_ptr<Manager> NewManager(std::string wsRoot, SpecTable specs, ReadCheck check) {
  return std::make_shared<Manager>(std::move(wsRoot), std::move(specs), std::move(check));
}

// Takes the clients out under the lock but closes them after releasing it, so a slow close does
// not hold up threads that need mu_. A second call finds an empty map.
void Manager::Close() {
  std::map<std::string, std::shared_ptr<client>> running;
  {
    std::lock_guard lock(mu_);
    running.swap(clients_);
  }
  for (auto& [key, c] : running) c->close();
  cancel_();
}

// The result is cleaned before checkRead or a server sees it: with root "/w", "a/../b.go" becomes
// "/w/b.go".
std::string Manager::abs(std::string_view file) const {
  const auto style = platform::HostPathStyle();
  if (path::IsAbs(file, style)) return path::Clean(file, style);
  return path::Join({wsRoot_, file}, style);
}

std::string Manager::rel(const std::string& p) const {
  const auto style = platform::HostPathStyle();
  auto r = path::Rel(wsRoot_, p, style);
  // A relative path that climbs out of the workspace is harder to read than the absolute one, so
  // "/elsewhere/b.go" is shown unchanged under root "/w", as is a path for which Rel fails.
  if (!r || r->starts_with("..")) return p;
  return path::ToSlash(*r, style);
}

// The search path is consulted on each start and a miss is not remembered, so a server installed
// later is found by the next question. The typed error lets a caller tell this case from others
// with As.
Result<std::shared_ptr<client>> Manager::spawn(const ServerSpec& spec) {
  auto found = platform::LookPath(spec.Command);
  if (!found) {
    return Fail(Error::Typed(
        notInstalledError{spec.Command, spec.InstallHint},
        text::Sprintf("language server %q not found on PATH. Install it: %s", spec.Command, spec.InstallHint)));
  }
  // root_ ties the process to the manager: cancel_ in Close reaches it even before it is listed in
  // clients_.
  return client::startClient(root_, *found, spec.Args, spec.Env, spec.LanguageID, wsRoot_);
}

// Finds or starts the client for a file's language. Each round of the loop holds mu_ just long
// enough to look at the maps, then returns a client, waits for another thread's start, or performs
// the start itself.
Result<std::shared_ptr<client>> Manager::resolve(const std::string& p) {
  const std::string_view ext = extensionOf(p);
  auto idx = extIndex_.find(text::ToLower(ext));
  if (idx == extIndex_.end()) return Fail(Error::New(text::Sprintf("no language server configured for %s", ext)));
  const std::string& key = idx->second;
  auto spec = specs_.find(key);
  // An empty Command switches a language off while its extensions stay known, which is why this
  // message names the language and not the extension.
  if (spec == specs_.end() || spec->second.Command.empty()) {
    return Fail(Error::New(text::Sprintf("no language server configured for %s files", key)));
  }
  // A server whose connection failed (it crashed or was killed) is started
  // anew, once per call; a start that fails again says how the old one ended.
  std::shared_ptr<client> dead;
  for (;;) {
    std::unique_lock lock(mu_);
    if (auto it = clients_.find(key); it != clients_.end()) {
      // Once this call has removed a dead client, it accepts whatever the map holds next, even a
      // failed one. That limits it to replacing one client and keeps a server that crashes at once
      // from looping here.
      if (dead || !it->second->failure()) return it->second;
      dead = it->second;
      // Erased while still locked, so just one thread takes down a given client. The copy in dead
      // keeps it alive for the failure text and last output needed further down.
      clients_.erase(it);
      lock.unlock();
      dead->close();
      continue;
    }
    if (auto it = starting_.find(key); it != starting_.end()) {
      // Another call is starting it; whatever our own context says, wait for
      // that start and look again.
      const Context done = it->second.done;
      // done was copied under the lock because the starter erases the map entry before it raises
      // the signal.
      lock.unlock();
      done.Wait();
      continue;
    }
    // A cancellable context serves as a one-time event: raise cancels it and wakes every thread
    // waiting on done.
    auto [done, raise] = WithCancel(Background());
    // Entered under the same lock that found neither a client nor a start, so two threads cannot
    // both start this language.
    starting_[key] = startSignal{done, raise};
    lock.unlock();
    // Runs without mu_, so a slow start does not block questions about other languages.
    auto started = spawn(spec->second);
    lock.lock();
    // The entry must go whether or not the start worked. If it stayed, later calls would wait on a
    // signal already raised, return at once and loop without end.
    starting_.erase(key);
    if (started) clients_[key] = *started;
    lock.unlock();
    // Raised after the maps are up to date, so a woken thread finds the new client. After a failed
    // start it finds neither entry and makes its own attempt.
    raise();
    // Only a failed restart gets the longer text; a failed first start returns its own error
    // unchanged.
    if (!started && dead) {
      std::string msg = text::Sprintf("the %s language server stopped (%s) and could not be started again: %s", key,
                                      dead->failure().Message(), started.error().Message());
      if (const std::string said = dead->stderrTail(); !said.empty()) msg += "; its last output: " + said;
      return Fail(Error::WithCause(std::move(msg), started.error()));
    }
    return started;
  }
}

Result<Position> locate(std::string_view text, int64_t line, std::string_view symbol, std::string_view encoding) {
  const auto lines = text::Split(text, "\n");
  const auto count = static_cast<int64_t>(lines.size());
  if (line < 1 || line > count) {
    return Fail(Error::New(text::Sprintf("line %d out of range (file has %d lines)", line, count)));
  }
  std::string_view l = lines[static_cast<size_t>(line - 1)];
  // Lines are split at "\n" alone, so the "\r" of a CRLF file is dropped here to keep it out of
  // the match.
  if (l.ends_with('\r')) l.remove_suffix(1);
  const size_t at = l.find(symbol);
  if (at == std::string_view::npos) {
    return Fail(Error::New(text::Sprintf("symbol %q not found on line %d", symbol, line)));
  }
  int64_t column = 0;
  if (encoding == "utf-8") {
    column = static_cast<int64_t>(at);
  } else {
    std::string_view before = l.substr(0, at);
    // For "sym" in "ab\xF0\x9F\x98\x80sym", at is 6 bytes. The loop counts 1 for a, 1 for b and 2
    // for the four-byte character, which needs a surrogate pair in UTF-16, giving column 4.
    // Invalid bytes count one each.
    while (!before.empty()) {
      const auto r = text::DecodeRune(before);
      column += r.rune >= 0x10000 && r.size == 4 ? 2 : 1;
      before.remove_prefix(r.size);
    }
  }
  // Lines are 1-based for callers and 0-based on the wire.
  return Position{line - 1, column};
}

Result<Manager::prepared> Manager::prepare(std::string_view file, int64_t line, std::string_view symbol) {
  const std::string p = abs(file);
  // Comes before resolve, so a refused path neither starts a server nor is sent to one.
  if (Error e = checkRead(p); e) return Fail(e);
  QM_ASSIGN_OR_RETURN(auto c, resolve(p));
  const std::string uri = pathToURI(p, hostWindows());
  // The server must hold the current text before it is asked about a position in it; the position
  // itself is worked out below from the file on disk.
  if (Error e = c->ensureSynced(uri, p); e) return Fail(e);
  QM_ASSIGN_OR_RETURN(auto text, fileutil::osfile::ReadFile(p));
  // The column depends on the units of this particular server, so a client is needed before the
  // symbol can be located.
  QM_ASSIGN_OR_RETURN(auto pos, locate(text, line, symbol, c->posEnc()));
  // Holding the client by shared_ptr keeps it valid through the query, even if Close or a restart
  // drops it from the map meanwhile.
  return prepared{std::move(c), uri, pos};
}

namespace {

// A call that failed because the server died carries what it last said.
Result<std::string> withServerOutput(const client& c, Result<std::string> r) {
  // An error from a server that is still running, such as a rejected request, passes through
  // unchanged.
  if (r || !c.failure()) return r;
  const std::string said = c.stderrTail();
  if (said.empty()) return r;
  return Fail(Error::WithCause(r.error().Message() + "; the server's last output: " + said, r.error()));
}

// The indexing notice for a content-modified error that outlasted the retries.
Result<std::string> requestOutcome(Result<std::string> r) {
  // Turned into a success, so the notice reaches the reader as an answer. Callers must compare
  // with kIndexingNotice before parsing, since it is not JSON.
  if (!r && rpcErrorCode(r.error()) == kContentModified) return std::string(kIndexingNotice);
  return r;
}

}  // namespace

Result<std::string> Manager::Definition(const Context& ctx, std::string_view file, int64_t line,
                                        std::string_view symbol) {
  QM_ASSIGN_OR_RETURN(auto p, prepare(file, line, symbol));
  auto r = requestOutcome(withServerOutput(*p.c, p.c->query(ctx, "textDocument/definition", p.uri, p.pos)));
  // Without this test the notice would go to parseLocations, fail to decode and come out as "no
  // definition found".
  if (!r || *r == kIndexingNotice) return r;
  return formatLocations("definition", parseLocations(*r));
}

Result<std::string> Manager::References(const Context& ctx, std::string_view file, int64_t line,
                                        std::string_view symbol) {
  QM_ASSIGN_OR_RETURN(auto p, prepare(file, line, symbol));
  auto r = requestOutcome(withServerOutput(*p.c, p.c->references(ctx, p.uri, p.pos)));
  if (!r || *r == kIndexingNotice) return r;
  return formatLocations("reference", parseLocations(*r));
}

Result<std::string> Manager::Hover(const Context& ctx, std::string_view file, int64_t line, std::string_view symbol) {
  QM_ASSIGN_OR_RETURN(auto p, prepare(file, line, symbol));
  auto r = requestOutcome(withServerOutput(*p.c, p.c->query(ctx, "textDocument/hover", p.uri, p.pos)));
  if (!r || *r == kIndexingNotice) return r;
  std::string text = parseHover(*r);
  // A reply without text is an ordinary answer here, not an error.
  if (text.empty()) return std::string("no hover information");
  return text;
}

Result<std::string> Manager::Diagnostics(const Context& ctx, std::string_view file) {
  const std::string p = abs(file);
  if (Error e = checkRead(p); e) return Fail(e);
  QM_ASSIGN_OR_RETURN(auto c, resolve(p));
  const std::string uri = pathToURI(p, hostWindows());
  if (Error e = c->ensureSynced(uri, p); e) return Fail(e);
  // docVersion is read after ensureSynced, so the wait is given the version that the sync left
  // behind.
  return formatDiagnostics(rel(p), c->waitDiagnostics(ctx, uri, c->docVersion(uri), kDiagnosticsTimeout));
}

// Accepts null, one location, an array of locations or an array of location links. A reply of any
// other shape gives an empty list, which then reads like "none found".
std::vector<Location> parseLocations(std::string_view raw) {
  raw = text::TrimSpace(raw);
  if (raw.empty() || raw == "null") return {};
  auto doc = json::Decode(raw);
  if (!doc) return {};
  if (raw.front() == '[') {
    if (!doc->is_array()) return {};
    std::vector<Location> plain;
    // One item that does not decode rejects the whole plain reading; the array is then read again
    // from its start as links.
    bool ok = true;
    for (const auto& item : *doc) {
      auto l = decodeLocation(item);
      if (!l) {
        ok = false;
        break;
      }
      plain.push_back(std::move(*l));
    }
    // An empty uri in the first item also leads to the second reading, as does an empty array,
    // which ends with no links.
    if (ok && !plain.empty() && !plain.front().uri.empty()) return plain;
    // Location links name their target instead.
    std::vector<Location> links;
    for (const auto& item : *doc) {
      if (!item.is_object()) return {};
      auto uri = item.find("targetUri");
      if (uri != item.end() && !uri->is_null() && !uri->is_string()) return {};
      Range range;
      if (auto r = item.find("targetRange"); r != item.end()) {
        auto decoded = decodeRange(*r);
        if (!decoded) return {};
        range = *decoded;
      }
      // A link with no target or an empty one is skipped and the others are kept, while a target
      // of the wrong type above discards the whole reply.
      if (uri != item.end() && uri->is_string() && !uri->get<std::string>().empty()) {
        links.push_back(Location{uri->get<std::string>(), range});
      }
    }
    return links;
  }
  auto one = decodeLocation(*doc);
  if (one && !one->uri.empty()) return {*one};
  return {};
}

std::string Manager::formatLocations(std::string_view word, std::vector<Location> locations) const {
  if (locations.empty()) return text::Sprintf("no %s found", word);
  // Two locations on the same line keep the server's order. Duplicates are neither merged nor left
  // out of the count.
  std::stable_sort(locations.begin(), locations.end(), [](const Location& a, const Location& b) {
    if (a.uri != b.uri) return a.uri < b.uri;
    return a.range.start.line < b.range.start.line;
  });
  std::string out = text::Sprintf("%d %s(s):", static_cast<int64_t>(locations.size()), word);
  for (const auto& l : locations) {
    const std::string p = uriToPath(l.uri, hostWindows());
    out += "\n" + rel(p) + ":" + std::to_string(l.range.start.line + 1);
    // The line's text as the file holds it now; a file the tools may not
    // read keeps its text to itself.
    if (checkRead(p)) continue;
    auto content = fileutil::osfile::ReadFile(p);
    if (!content) continue;
    const auto lines = splitLines(*content);
    // The server's line may not exist in the file on disk: line index 99 in a file of 40 lines
    // prints just "src/a.go:100".
    if (l.range.start.line < 0 || l.range.start.line >= static_cast<int64_t>(lines.size())) continue;
    out += "  " + std::string(text::TrimSpace(lines[static_cast<size_t>(l.range.start.line)]));
  }
  return out;
}

std::string markedToText(std::string_view raw) {
  raw = text::TrimSpace(raw);
  if (raw.empty() || raw == "null") return "";
  auto doc = json::Decode(raw);
  if (!doc) return "";
  if (doc->is_string()) return doc->get<std::string>();
  if (doc->is_array()) {
    std::string out;
    for (const auto& item : *doc) {
      // dump turns the item back into JSON, quotes included, because this function takes JSON and
      // not plain text. Items that yield nothing, such as a number or an empty value, add no blank
      // line.
      std::string part = markedToText(item.dump());
      if (part.empty()) continue;
      if (!out.empty()) out += "\n";
      out += part;
    }
    return out;
  }
  if (doc->is_object()) {
    // {kind, value} (markup) or {language, value} (a marked string): the value either way.
    auto v = doc->find("value");
    if (v != doc->end() && v->is_string()) return v->get<std::string>();
  }
  return "";
}

// A null reply and null contents both end as an empty string, which Hover turns into its fixed
// sentence.
std::string parseHover(std::string_view raw) {
  auto doc = json::Decode(raw);
  if (!doc || !doc->is_object()) return "";
  auto contents = doc->find("contents");
  if (contents == doc->end()) return "";
  return std::string(text::TrimSpace(markedToText(contents->dump())));
}

std::string formatDiagnostics(std::string_view p, const std::vector<Diagnostic>& list) {
  if (list.empty()) return text::Sprintf("no diagnostics for %s", p);
  std::string out = text::Sprintf("%d diagnostic(s) in %s:", static_cast<int64_t>(list.size()), p);
  for (const auto& d : list) {
    // Severity 1 and any value not listed below read as "error".
    const char* severity = "error";
    switch (d.severity) {
      case 2: severity = "warning"; break;
      case 3: severity = "info"; break;
      case 4: severity = "hint"; break;
      default: break;
    }
    // Positions are 0-based on the wire, so {9, 4} prints as 10:5. An empty source leaves out its
    // brackets altogether.
    out += text::Sprintf("\n%d:%d %s%s %s", d.range.start.line + 1, d.range.start.character + 1, severity,
                         d.source.empty() ? std::string() : " [" + d.source + "]", text::TrimSpace(d.message));
  }
  return out;
}

}  // namespace qm::lsp
