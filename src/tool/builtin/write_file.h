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

// The settings a writer works under. Each tool below holds its own by value, and resolveWritePath
// and readForEdit take it by reference, so the rules for paths and for readable files are the same
// for whichever writer passes its binding.
struct WriterBinding {
  WriteConfinement confine;
  std::string workDir;
  // Carried by every binding, though move_file works on disk only.
  FileOverlayPtr overlay;
  std::vector<std::string> forbidRoots;  // real paths: editors never echo what readers may not see
};

// The one writer here that carries a receipt function besides its binding. Execute and Preview
// take the same raw argument text, but Execute answers with text for the call and Preview with a
// diff::Change.
class WriteFileTool : public Tool, public PathWriter, public Previewer {
 public:
  // Leaves the binding at its defaults, with an empty workDir, no forbidRoots and an empty
  // receipt_.
  WriteFileTool() = default;
  WriteFileTool(WriterBinding b, WriteReceiptFunc receipt) : b_(std::move(b)), receipt_(std::move(receipt)) {}

  std::string Name() const override { return "write_file"; }
  std::string Description() const override;
  std::string Schema() const override;
  bool ReadOnly() const override { return false; }
  Result<std::string> Execute(const Context& ctx, std::string_view args) override;
  bool WritesNamedPaths() const override { return true; }
  Result<diff::Change> Preview(const Context& ctx, std::string_view args) override;

  // A copy bound to other temporary folders.
  std::shared_ptr<WriteFileTool> WithTemp(sessiontemp::Manager temp) const;

 private:
  WriterBinding b_;
  // Empty in a default-made tool or when the maker passes none. Calling an empty std::function
  // throws std::bad_function_call, so it must be tested first. The prior text reaches the receiver
  // as a view, so a receiver that keeps it must copy it.
  WriteReceiptFunc receipt_;
};

// Takes a binding but no receipt function, so nothing in its state can tell a receiver of the
// former text as write_file does.
class EditFileTool : public Tool, public PathWriter, public Previewer {
 public:
  EditFileTool() = default;
  explicit EditFileTool(WriterBinding b) : b_(std::move(b)) {}

  // Must stay equal to names::kEditFile, which code outside the tool compares against; the same
  // holds for write_file, notebook_edit and multi_edit and their constants.
  std::string Name() const override { return "edit_file"; }
  std::string Description() const override;
  std::string Schema() const override;
  bool ReadOnly() const override { return false; }
  Result<std::string> Execute(const Context& ctx, std::string_view args) override;
  bool WritesNamedPaths() const override { return true; }
  Result<diff::Change> Preview(const Context& ctx, std::string_view args) override;
  // Const and returning a separate object, so the tool it is called on keeps the folders it had.
  std::shared_ptr<EditFileTool> WithTemp(sessiontemp::Manager temp) const;

 private:
  WriterBinding b_;
};

// Built on the same three bases as edit_file: a caller that holds only a Tool can find PathWriter
// and Previewer by a cast.
class NotebookEditTool : public Tool, public PathWriter, public Previewer {
 public:
  NotebookEditTool() = default;
  explicit NotebookEditTool(WriterBinding b) : b_(std::move(b)) {}

  std::string Name() const override { return "notebook_edit"; }
  std::string Description() const override;
  std::string Schema() const override;
  bool ReadOnly() const override { return false; }
  Result<std::string> Execute(const Context& ctx, std::string_view args) override;
  bool WritesNamedPaths() const override { return true; }
  Result<diff::Change> Preview(const Context& ctx, std::string_view args) override;
  std::shared_ptr<NotebookEditTool> WithTemp(sessiontemp::Manager temp) const;

 private:
  WriterBinding b_;
};

// Bound and previewed like edit_file. Its name has no constant in tool/names.h, so a comparison
// elsewhere has to spell it the same way.
class DeleteRangeTool : public Tool, public PathWriter, public Previewer {
 public:
  DeleteRangeTool() = default;
  explicit DeleteRangeTool(WriterBinding b) : b_(std::move(b)) {}

  std::string Name() const override { return "delete_range"; }
  std::string Description() const override;
  std::string Schema() const override;
  bool ReadOnly() const override { return false; }
  Result<std::string> Execute(const Context& ctx, std::string_view args) override;
  bool WritesNamedPaths() const override { return true; }
  Result<diff::Change> Preview(const Context& ctx, std::string_view args) override;
  std::shared_ptr<DeleteRangeTool> WithTemp(sessiontemp::Manager temp) const;

 private:
  WriterBinding b_;
};

// Works on disk only: no overlay.
class MoveFileTool : public Tool, public PathWriter {
 public:
  MoveFileTool() = default;
  explicit MoveFileTool(WriterBinding b) : b_(std::move(b)) {}

  // This class is not a Previewer, unlike the other writers here, so a cast to Previewer gives
  // null and a caller that wants a diff::Change before the call must cope with having none.
  std::string Name() const override { return "move_file"; }
  std::string Description() const override;
  std::string Schema() const override;
  bool ReadOnly() const override { return false; }
  Result<std::string> Execute(const Context& ctx, std::string_view args) override;
  bool WritesNamedPaths() const override { return true; }
  std::shared_ptr<MoveFileTool> WithTemp(sessiontemp::Manager temp) const;

 private:
  WriterBinding b_;
};

// Has the same state and the same Execute and Preview pair as edit_file; only the name, the
// description, the schema and the bodies can tell the two apart.
class MultiEditTool : public Tool, public PathWriter, public Previewer {
 public:
  MultiEditTool() = default;
  explicit MultiEditTool(WriterBinding b) : b_(std::move(b)) {}

  std::string Name() const override { return "multi_edit"; }
  std::string Description() const override;
  std::string Schema() const override;
  bool ReadOnly() const override { return false; }
  Result<std::string> Execute(const Context& ctx, std::string_view args) override;
  bool WritesNamedPaths() const override { return true; }
  Result<diff::Change> Preview(const Context& ctx, std::string_view args) override;
  std::shared_ptr<MultiEditTool> WithTemp(sessiontemp::Manager temp) const;

 private:
  WriterBinding b_;
};

// The path a writer works on: placeholders, then the workspace folder.
std::string resolveWritePath(const WriterBinding& b, std::string_view arg);
// The source an editor may show: a read-forbidden file is reported as
// missing ("read <p>: open <p>: file does not exist").
Result<editSource> readForEdit(const Context& ctx, const WriterBinding& b, const std::string& p);

}  // namespace qm::tool::builtin
