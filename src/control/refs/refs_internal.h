// The internals of references shared by their files and tests: reading a
// file or folder reference, PDF text extraction, attachment folders and
// image reads.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "control/refs/refs.h"

namespace qm::control {

// ---- Files and folders ----

struct fileRefContent {
  std::string content;
  bool isDir = false;
};
// Confined to base; an empty base reads the path as typed.
Result<fileRefContent> readFileRef(std::string_view p, std::string_view base);
Result<fileRefContent> readFileRefUnscoped(std::string_view p);
std::string imageFileRefNote(std::string_view p, std::string_view mime, int64_t size, bool with_base);
// Names that folder listings skip: ".DS_Store" and "Thumbs.db", and the
// generated and vendor folders.
bool refListingSkipped(std::string_view name, bool is_dir);
void appendRefBlock(std::string& out, std::string_view tag, std::string_view attr, std::string_view body);

// ---- PDFs ----

// Output of a child kept up to 65,536 bytes; the rest is counted as cut.
class limitedBuffer {
 public:
  void Write(std::string_view chunk);
  const std::string& String() const { return buf_; }
  bool Truncated() const { return truncated_; }

 private:
  std::string buf_;
  bool truncated_ = false;
};

struct pdfText {
  std::string text;
  std::string method;
  bool truncated = false;
};
using PDFExtractor = std::function<Result<pdfText>(std::string_view path)>;
// The extractor in use; replaceable (tests, other extractors).
PDFExtractor& extractPDFText();
Result<pdfText> extractPDFTextDefault(std::string_view path);
Result<std::string> findPython();
struct pdfCommandOutput {
  std::string out;
  bool truncated = false;
};
Result<pdfCommandOutput> runPDFTextCommand(const std::string& program, const std::vector<std::string>& args);
std::string readPDFRef(std::string_view path, int64_t size);
// The time limit of one extraction command (8 s).
void SetPDFTextTimeout(Duration d);
Duration PDFTextTimeout();

// ---- Attachments ----

Error ensureAttachmentRootIn(const std::string& root);
std::string attachmentPath(std::string_view ext);
Result<std::string> saveAttachmentBytesInRoot(std::string_view root, std::string_view ext, std::string_view bytes);
Error rejectSymlinkComponents(const std::string& p, const std::string& base);

// ---- Images ----

struct imageBytes {
  std::string bytes;
  std::string mime;
};
Result<imageBytes> readAttachmentImage(std::string_view root, std::string_view rel);
Result<std::string> visionFileImageDataURL(std::string_view p, std::string_view base);
Result<std::string> visionImageDataURL(std::string_view root, std::string_view rel);
Result<std::string> visionRefImageDataURL(std::string_view base, const ref& r);
// Runs between the open and the last stat of an attachment read (tests swap the file there).
void SetAttachmentReadHookForTest(std::function<void()> hook);

}  // namespace qm::control
