// The file and search tools bound to a workspace: their records and the
// pieces they share (argument decoding, the overlay a host may serve files
// through).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "tool/tool.h"
#include "tool_builtin/confine.h"
#include "tool_builtin/paths.h"

namespace qm::tool::builtin {

// A host that serves file reads and writes itself.
class FileOverlay {
 public:
  virtual ~FileOverlay() = default;
  virtual std::optional<std::string> ReadTextFile(const Context& ctx, std::string_view absPath) = 0;
  // True when the host wrote the file.
  virtual Result<bool> WriteTextFile(const Context& ctx, std::string_view absPath, std::string_view text) = 0;
};
using FileOverlayPtr = std::shared_ptr<FileOverlay>;

// What every reader is bound to.
struct ReaderBinding {
  std::string workDir;
  PathResolverPtr paths;
  std::vector<std::string> forbidRoots;  // real paths
};

class ReadFileTool : public Tool, public PagedTool, public SnipHinter, public ReadTargeter {
 public:
  ReadFileTool() = default;
  ReadFileTool(ReaderBinding b, FileOverlayPtr overlay) : b_(std::move(b)), overlay_(std::move(overlay)) {}

  std::string Name() const override { return "read_file"; }
  std::string Description() const override;
  std::string Schema() const override;
  bool ReadOnly() const override { return true; }
  Result<std::string> Execute(const Context& ctx, std::string_view args) override;
  bool Paged() const override { return true; }
  tool::SnipHint SnipHint() const override { return {120, 12, 12000, 2000}; }
  std::string ReadTarget(std::string_view args) override;

 private:
  ReaderBinding b_;
  FileOverlayPtr overlay_;
};

class GlobTool : public Tool, public SnipHinter {
 public:
  GlobTool() = default;
  explicit GlobTool(ReaderBinding b) : b_(std::move(b)) {}

  std::string Name() const override { return "glob"; }
  std::string Description() const override;
  std::string Schema() const override;
  bool ReadOnly() const override { return true; }
  Result<std::string> Execute(const Context& ctx, std::string_view args) override;
  tool::SnipHint SnipHint() const override { return {80, 8, 10000, 1000}; }

 private:
  ReaderBinding b_;
};

class ListDirTool : public Tool, public SnipHinter {
 public:
  ListDirTool() = default;
  explicit ListDirTool(ReaderBinding b) : b_(std::move(b)) {}

  std::string Name() const override { return "ls"; }
  std::string Description() const override;
  std::string Schema() const override;
  bool ReadOnly() const override { return true; }
  Result<std::string> Execute(const Context& ctx, std::string_view args) override;
  tool::SnipHint SnipHint() const override { return {80, 8, 10000, 1000}; }

 private:
  ReaderBinding b_;
};

// ---- Shared helpers ----

// Arguments decoded the way Go decodes them into a struct: keys matched
// without regard to case, null as absent, a wrong kind refused.
class ArgReader {
 public:
  // Fails with the decoder's error (callers add "invalid args: ").
  static Result<ArgReader> Parse(std::string_view args, std::string_view type);
  ~ArgReader();
  ArgReader(ArgReader&&) noexcept;

  Result<> Str(std::string_view key, std::string& out) const;
  Result<> Int(std::string_view key, int64_t& out) const;
  Result<> Bool(std::string_view key, bool& out) const;
  // The key is present with a value other than null.
  bool Given(std::string_view key) const;

 private:
  ArgReader();
  std::unique_ptr<nlohmann::json> obj_;
  std::string type_;
};

// "invalid args: <err>".
Error invalidArgs(const Error& err);

// The search time-out: 30 s for a value below 1, at most 300 s.
std::chrono::seconds searchTimeout(int64_t seconds);
// Hours and minutes only when not zero, seconds always: 30s, 1m30s, 5m0s.
std::string formatTimeout(std::chrono::seconds d);
// Whether the context ended by its deadline, not by cancellation.
bool deadlinePassed(const Context& ctx);

// The generic "does not exist" cause of a refused read.
Error notExistError(std::string_view op, std::string_view p);

}  // namespace qm::tool::builtin
