#include "tool_builtin/write_file.h"

#include "fileutil/osfile.h"
#include "path/path.h"
#include "text/printf.h"

namespace qm::tool::builtin {

namespace enc = fileutil::encoding;

std::string resolveWritePath(const WriterBinding& b, std::string_view arg) {
  return resolveIn(b.workDir, resolveSessionTemp(b.confine.sessionTemp, arg, b.confine.rules), b.confine.rules);
}

std::string WriteFileTool::Description() const {
  return "Write content to a file at the given path (overwriting existing content). Creates parent directories as "
         "needed. Sends the whole file every time: for a change to part of one that already exists, edit_file and "
         "multi_edit send only the changed region.";
}

std::string WriteFileTool::Schema() const {
  return R"js({"type":"object","properties":{"path":{"type":"string","description":"File path"},"content":{"type":"string","description":"Full content to write"}},"required":["path","content"]})js";
}

std::shared_ptr<WriteFileTool> WriteFileTool::WithTemp(sessiontemp::Manager temp) const {
  WriterBinding b = b_;
  b.confine.sessionTemp = std::move(temp);
  return std::make_shared<WriteFileTool>(std::move(b), receipt_);
}

Result<std::string> WriteFileTool::Execute(const Context& ctx, std::string_view args) {
  std::string argPath, content;
  {
    auto a = ArgReader::Parse(args, "writeFileArgs");
    if (!a) return Fail(invalidArgs(a.error()));
    for (auto res : {a->Str("path", argPath), a->Str("content", content)}) {
      if (!res) return Fail(invalidArgs(res.error()));
    }
  }
  if (argPath.empty()) return Fail(Error::New("path is required"));
  const std::string p = resolveWritePath(b_, argPath);
  QM_TRY(confineWrite(ctx, b_.confine, p));

  auto current = readEditSource(ctx, b_.overlay.get(), p);
  const bool existed = current.has_value();
  const std::string prior = existed ? current->text : std::string();
  const enc::Kind kind = existed ? current->encoding : enc::Kind::UTF8;
  if (existed && current->text == content) {
    return text::Sprintf("%s already contains the exact content; no changes made", p);
  }
  const std::string done = text::Sprintf("wrote %d bytes to %s", content.size(), p);
  if (b_.overlay && path::IsAbs(p, b_.confine.rules.style) && (!existed || kind == enc::Kind::UTF8)) {
    auto handled = b_.overlay->WriteTextFile(ctx, p, content);
    if (!handled) return Fail(text::GoErrorf("write %s: %w", p, handled.error()));
    if (*handled) {
      if (receipt_) receipt_(p, existed, prior);
      return done;
    }
  }
  const std::string dir = path::Dir(p, b_.confine.rules.style);
  if (!dir.empty() && dir != ".") {
    if (auto made = fileutil::osfile::MkdirAll(dir, 0755); !made) {
      return Fail(text::GoErrorf("mkdir %s: %w", dir, made.error()));
    }
  }
  if (auto w = writeFileEncoded(p, content, kind); !w) return Fail(text::GoErrorf("write %s: %w", p, w.error()));
  if (receipt_) receipt_(p, existed, prior);
  return done;
}

Result<diff::Change> WriteFileTool::Preview(const Context& ctx, std::string_view args) {
  std::string argPath, content;
  {
    auto a = ArgReader::Parse(args, "writeFileArgs");
    if (!a) return Fail(invalidArgs(a.error()));
    for (auto res : {a->Str("path", argPath), a->Str("content", content)}) {
      if (!res) return Fail(invalidArgs(res.error()));
    }
  }
  if (argPath.empty()) return Fail(Error::New("path is required"));
  const std::string p = resolveWritePath(b_, argPath);
  // A path the write would refuse is not read either: through a link out of
  // the workspace the old text would be another folder's file.
  QM_TRY(confinePreview(b_.confine, p));
  std::string kind = "modify", old;
  if (auto src = readEditSource(ctx, b_.overlay.get(), p)) {
    old = std::move(src->text);
  } else if (fileutil::osfile::IsNotExist(src.error())) {
    kind = "create";
  } else {
    return Fail(text::GoErrorf("read %s: %w", p, src.error()));
  }
  return diff::BuildWithOptions(p, old, content, kind, diff::BuildOptions{});
}

}  // namespace qm::tool::builtin
