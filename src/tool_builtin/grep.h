// The grep tool: ripgrep when one is configured and found, else a native
// engine that walks the tree with the ignore rules and decodes encodings.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/sandbox.h"
#include "sessiontemp/sessiontemp.h"
#include "tool_builtin/tools.h"

namespace qm::tool::builtin {

struct GrepBinding {
  ReaderBinding reader;
  std::string rg;    // empty: the native engine
  sandbox::Spec sb;  // only prepares the ripgrep launch
  sessiontemp::Manager sessionTemp;
};

class GrepTool : public Tool, public SnipHinter, public ReadTargeter {
 public:
  GrepTool() = default;
  explicit GrepTool(GrepBinding b) : b_(std::move(b)) {}

  std::string Name() const override { return "grep"; }
  std::string Description() const override;
  std::string Schema() const override;
  bool ReadOnly() const override { return true; }
  Result<std::string> Execute(const Context& ctx, std::string_view args) override;
  tool::SnipHint SnipHint() const override { return {80, 8, 10000, 1000}; }
  std::string ReadTarget(std::string_view args) override;

  // A copy bound to other temporary folders.
  std::shared_ptr<GrepTool> WithTemp(sessiontemp::Manager temp) const;

 private:
  GrepBinding b_;
};

// The ripgrep program to use for [tools.search] engine and rg_path, or empty
// for the native engine; a warning goes to warn when rg was asked for but is missing.
std::string ResolveSearch(std::string_view engine, std::string_view rgPath, std::ostream* warn);

struct NativeGrepOptions {
  int workers = 0;  // 0: a few, by the machine's cores; 1: sequential
};

struct GrepLines {
  std::vector<std::string> lines;
  bool truncated = false;
};
// The native engine over one resolved path.
Result<GrepLines> runNative(const Context& ctx, std::string_view pattern, const ResolvedPath& r, std::string_view glob,
                            const std::vector<std::string>& forbidRoots, NativeGrepOptions opts = {});

}  // namespace qm::tool::builtin
