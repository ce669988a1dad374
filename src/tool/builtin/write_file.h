// write_file: creates a file or replaces it whole, inside the writable
// roots, in the encoding the file already had.
#pragma once

#include <functional>

#include "tool/builtin/edit_source.h"
#include "tool/builtin/tools.h"

namespace qm::tool::builtin {

// Told of every completed write: the path, whether the file existed, its
// former text.
using WriteReceiptFunc = std::function<void(const std::string& path, bool existed, std::string_view prior)>;

struct WriterBinding {
  WriteConfinement confine;
  std::string workDir;
  FileOverlayPtr overlay;
};

class WriteFileTool : public Tool, public PathWriter {
 public:
  WriteFileTool() = default;
  WriteFileTool(WriterBinding b, WriteReceiptFunc receipt) : b_(std::move(b)), receipt_(std::move(receipt)) {}

  std::string Name() const override { return "write_file"; }
  std::string Description() const override;
  std::string Schema() const override;
  bool ReadOnly() const override { return false; }
  Result<std::string> Execute(const Context& ctx, std::string_view args) override;
  bool WritesNamedPaths() const override { return true; }

  // A copy bound to other temporary folders.
  std::shared_ptr<WriteFileTool> WithTemp(TempFoldersPtr temp) const;

 private:
  WriterBinding b_;
  WriteReceiptFunc receipt_;
};

// The path a writer works on: placeholders, then the workspace folder.
std::string resolveWritePath(const WriterBinding& b, std::string_view arg);

}  // namespace qm::tool::builtin
