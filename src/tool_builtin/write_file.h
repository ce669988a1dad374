// write_file: creates a file or replaces it whole, inside the writable
// roots, in the encoding the file already had.
#pragma once

#include <functional>

#include "tool_builtin/edit_source.h"
#include "tool_builtin/tools.h"

namespace qm::tool::builtin {

// Told of every completed write: the path, whether the file existed, its
// former text.
using WriteReceiptFunc = std::function<void(const std::string& path, bool existed, std::string_view prior)>;

struct WriterBinding {
  WriteConfinement confine;
  std::string workDir;
  FileOverlayPtr overlay;
  std::vector<std::string> forbidRoots;  // real paths: editors never echo what readers may not see
};

// What every writing tool shares: its binding, a fixed name (Self::kName),
// never read-only, writes the paths it names, and a copy bound to other
// temporary folders. Self gives Description, Schema and Execute.
template <class Self>
class BoundWriter : public Tool, public PathWriter {
 public:
  BoundWriter() = default;
  explicit BoundWriter(WriterBinding b) : b_(std::move(b)) {}

  std::string Name() const override { return std::string(Self::kName); }
  bool ReadOnly() const override { return false; }
  bool WritesNamedPaths() const override { return true; }
  // A copy bound to other temporary folders.
  std::shared_ptr<Self> WithTemp(sessiontemp::Manager temp) const {
    WriterBinding b = b_;
    b.confine.sessionTemp = std::move(temp);
    return std::make_shared<Self>(std::move(b));
  }

 protected:
  WriterBinding b_;
};

class WriteFileTool : public BoundWriter<WriteFileTool>, public Previewer {
 public:
  static constexpr std::string_view kName = "write_file";
  WriteFileTool() = default;
  WriteFileTool(WriterBinding b, WriteReceiptFunc receipt) : BoundWriter(std::move(b)), receipt_(std::move(receipt)) {}

  std::string Description() const override;
  std::string Schema() const override;
  Result<std::string> Execute(const Context& ctx, std::string_view args) override;
  Result<diff::Change> Preview(const Context& ctx, std::string_view args) override;

  // A copy bound to other temporary folders, with the same receipt.
  std::shared_ptr<WriteFileTool> WithTemp(sessiontemp::Manager temp) const;

 private:
  WriteReceiptFunc receipt_;
};

class EditFileTool : public BoundWriter<EditFileTool>, public Previewer {
 public:
  static constexpr std::string_view kName = "edit_file";
  using BoundWriter::BoundWriter;

  std::string Description() const override;
  std::string Schema() const override;
  Result<std::string> Execute(const Context& ctx, std::string_view args) override;
  Result<diff::Change> Preview(const Context& ctx, std::string_view args) override;
};

class NotebookEditTool : public BoundWriter<NotebookEditTool>, public Previewer {
 public:
  static constexpr std::string_view kName = "notebook_edit";
  using BoundWriter::BoundWriter;

  std::string Description() const override;
  std::string Schema() const override;
  Result<std::string> Execute(const Context& ctx, std::string_view args) override;
  Result<diff::Change> Preview(const Context& ctx, std::string_view args) override;
};

class DeleteRangeTool : public BoundWriter<DeleteRangeTool>, public Previewer {
 public:
  static constexpr std::string_view kName = "delete_range";
  using BoundWriter::BoundWriter;

  std::string Description() const override;
  std::string Schema() const override;
  Result<std::string> Execute(const Context& ctx, std::string_view args) override;
  Result<diff::Change> Preview(const Context& ctx, std::string_view args) override;
};

// Works on disk only: no overlay.
class MoveFileTool : public BoundWriter<MoveFileTool> {
 public:
  static constexpr std::string_view kName = "move_file";
  using BoundWriter::BoundWriter;

  std::string Description() const override;
  std::string Schema() const override;
  Result<std::string> Execute(const Context& ctx, std::string_view args) override;
};

class MultiEditTool : public BoundWriter<MultiEditTool>, public Previewer {
 public:
  static constexpr std::string_view kName = "multi_edit";
  using BoundWriter::BoundWriter;

  std::string Description() const override;
  std::string Schema() const override;
  Result<std::string> Execute(const Context& ctx, std::string_view args) override;
  Result<diff::Change> Preview(const Context& ctx, std::string_view args) override;
};

// The path a writer works on: placeholders, then the workspace folder.
std::string resolveWritePath(const WriterBinding& b, std::string_view arg);
// The source an editor may show: a read-forbidden file is reported as
// missing ("read <p>: open <p>: file does not exist").
Result<editSource> readForEdit(const Context& ctx, const WriterBinding& b, const std::string& p);

}  // namespace qm::tool::builtin
