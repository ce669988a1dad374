// The language servers of one workspace: one running server per language,
// started the first time a file of that language is asked about and kept
// until the manager closes; the symbol the model names on a line located in
// the server's position units; the answers turned into short text.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "lsp/client.h"

namespace qm::lsp {

// How to start one language server.
struct ServerSpec {
  std::string Command;  // looked up on the search path at start
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
  std::string LanguageID;
  std::vector<std::string> Extensions;  // with their dot, any case
  std::string InstallHint;
  bool operator==(const ServerSpec&) const = default;
};

// By language key ("go", "cpp", ...).
using SpecTable = std::map<std::string, ServerSpec>;

// The built-in table, a new one on every call.
SpecTable DefaultSpecs();

// "language server %q not found on PATH. Install it: %s".
struct notInstalledError {
  std::string command;
  std::string hint;
};

// Refuses a path the tools must treat as missing (its error is the answer);
// empty to allow it.
using ReadCheck = std::function<Error(const std::string& path)>;

// The texts of the tools.
inline constexpr std::string_view kIndexingNotice =
    "the language server is still indexing this workspace — run the query again in a few seconds";

class Manager {
 public:
  Manager(std::string wsRoot, SpecTable specs, ReadCheck check = nullptr);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // line is 1-based.
  Result<std::string> Definition(const Context& ctx, std::string_view file, int64_t line, std::string_view symbol);
  Result<std::string> References(const Context& ctx, std::string_view file, int64_t line, std::string_view symbol);
  Result<std::string> Hover(const Context& ctx, std::string_view file, int64_t line, std::string_view symbol);
  Result<std::string> Diagnostics(const Context& ctx, std::string_view file);

  // Shuts every running server down and kills any still starting. Twice is harmless.
  void Close();

  // The file's absolute path; the path as the model is shown it.
  std::string abs(std::string_view file) const;
  std::string rel(const std::string& path) const;
  // "N word(s):" and a line per location, sorted, with the line's text as
  // the file holds it now.
  std::string formatLocations(std::string_view word, std::vector<Location> locations) const;

 private:
  struct prepared {
    std::shared_ptr<client> c;
    std::string uri;
    Position pos;
  };
  struct startSignal {
    Context done;
    CancelFunc raise;
  };

  Result<std::shared_ptr<client>> resolve(const std::string& path);
  Result<std::shared_ptr<client>> spawn(const ServerSpec& spec);
  Result<prepared> prepare(std::string_view file, int64_t line, std::string_view symbol);
  Error checkRead(const std::string& path) const { return check_ ? check_(path) : Error(); }

  Context root_;
  CancelFunc cancel_;
  std::string wsRoot_;
  SpecTable specs_;
  std::map<std::string, std::string> extIndex_;
  ReadCheck check_;

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<client>> clients_;
  std::map<std::string, startSignal> starting_;
};

std::shared_ptr<Manager> NewManager(std::string wsRoot, SpecTable specs, ReadCheck check = nullptr);

// The wire position of symbol on a 1-based line of text: a byte column for
// "utf-8", UTF-16 code units for any other encoding.
Result<Position> locate(std::string_view text, int64_t line, std::string_view symbol, std::string_view encoding);
std::vector<Location> parseLocations(std::string_view raw);
std::string parseHover(std::string_view raw);
std::string markedToText(std::string_view raw);
std::string formatDiagnostics(std::string_view path, const std::vector<Diagnostic>& list);

}  // namespace qm::lsp
