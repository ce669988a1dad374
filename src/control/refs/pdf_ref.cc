// PDF references: the block carries the PDF's text, extracted by pdftotext
// or else by a Python PDF library, each under a time limit and with bounded
// output; whatever happens the block says what it holds.
#include <atomic>
#include <mutex>

#include "control/refs/refs_internal.h"
#include "platform/process.h"
#include "proc/proc.h"
#include "secrets/secrets.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::control {
namespace {

// Turns a PDF path into the text of a prompt block. readPDFRef copies the current extractor and
// calls it; the default extractor runs pdftotext and, when that is missing or fails, a Python
// script. Both runs go through runPDFTextCommand, which reads the shared timeout and collects
// stdout and stderr in limitedBuffers. A failure or an empty result becomes a bracketed note, so
// the caller gets a string either way.
constexpr size_t kPDFOutputCap = 65'536;

// 8 s in nanoseconds. Each command reads it afresh, so a pdftotext run followed by a Python run
// can use the limit twice.
std::atomic<int64_t> pdfTimeoutNs{8'000'000'000};

// Import order: pypdf, PyPDF2, then pdfplumber.
constexpr std::string_view kPDFScript = R"(import sys
path = sys.argv[1]
reader = None
try:
    from pypdf import PdfReader as reader
except Exception:
    try:
        from PyPDF2 import PdfReader as reader
    except Exception:
        reader = None
if reader is not None:
    doc = reader(path)
    for page in doc.pages:
        text = page.extract_text() or ""
        if text:
            print(text)
    sys.exit(0)
try:
    import pdfplumber
except Exception:
    sys.exit("no supported Python PDF library found")
with pdfplumber.open(path) as doc:
    for page in doc.pages:
        text = page.extract_text() or ""
        if text:
            print(text)
)";

// Held only while readPDFRef copies the extractor, not while it runs, so one slow PDF does not
// hold up another.
std::mutex extractorMu;

}  // namespace

// Keeps the first kPDFOutputCap bytes and drops the rest without an error. With 65,530 bytes held,
// a 10-byte chunk adds 6 and sets truncated_; a chunk that fills the buffer exactly does not.
void limitedBuffer::Write(std::string_view chunk) {
  if (chunk.empty()) return;
  size_t room = kPDFOutputCap - std::min(kPDFOutputCap, buf_.size());
  if (chunk.size() > room) truncated_ = true;
  buf_.append(chunk.substr(0, std::min(room, chunk.size())));
}

void SetPDFTextTimeout(Duration d) {
  pdfTimeoutNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}
Duration PDFTextTimeout() {
  return std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(pdfTimeoutNs.load()));
}

PDFExtractor& extractPDFText() {
  static PDFExtractor extractor = extractPDFTextDefault;
  return extractor;
}

// Takes the first name found on the path and does not test that the interpreter runs or has a PDF
// library.
Result<std::string> findPython() {
  for (std::string_view name : {"python3", "python", "py"})
    if (auto p = platform::LookPath(name)) return *p;
  return Fail(Error::New("python not found"));
}

Result<pdfCommandOutput> runPDFTextCommand(const std::string& program, const std::vector<std::string>& args) {
  auto [ctx, cancel] = WithTimeout(Background(), PDFTextTimeout());
  auto cmd = platform::Command::Create(ctx, program, args);
  cmd->Env = secrets::ProcessEnv();
  proc::HideWindow(*cmd);
  // The whole tree goes when the limit passes; the pipes drain for at most 1 s after.
  proc::SetCancelKillsTree(cmd);
  cmd->WaitDelay = std::chrono::seconds(1);
  // The callbacks share ownership of the buffers and the mutex, so these outlive this function if
  // a callback still holds them.
  auto out = std::make_shared<limitedBuffer>();
  auto err = std::make_shared<limitedBuffer>();
  auto mu = std::make_shared<std::mutex>();
  cmd->Stdout = [out, mu](std::string_view s) {
    std::lock_guard lock(*mu);
    out->Write(s);
  };
  cmd->Stderr = [err, mu](std::string_view s) {
    std::lock_guard lock(*mu);
    err->Write(s);
  };
  Error run = cmd->Run();
  // Must be read before cancel(), which ends the context itself and would make a normal finish
  // look like a timeout.
  bool expired = ctx.Done();
  cancel();
  std::lock_guard lock(*mu);
  // The timeout is tested before the run's own error, so a killed process is reported as timed out
  // and not by its exit status.
  if (expired) return Fail(Error::New("PDF text extraction timed out"));
  if (run) {
    std::string text(text::TrimSpace(err->String()));
    if (text.empty()) return Fail(run);
    if (err->Truncated()) text += "\n…[truncated]…";
    return Fail(text::GoErrorf("%w: %s", run, text));
  }
  return pdfCommandOutput{out->String(), out->Truncated()};
}

// The first command that succeeds wins, even with empty text: a scanned PDF that pdftotext handles
// without error never reaches Python.
Result<pdfText> extractPDFTextDefault(std::string_view path_in) {
  std::string p(path_in);
  Error remembered;
  if (auto prog = platform::LookPath("pdftotext")) {
    // The final "-" sends the text to stdout, where the buffer collects it, instead of to a file.
    auto r = runPDFTextCommand(*prog, {"-enc", "UTF-8", "-layout", p, "-"});
    if (r) return pdfText{r->out, "pdftotext", r->truncated};
    remembered = r.error();
  }
  auto python = findPython();
  if (!python) {
    if (remembered)
      return Fail(text::GoErrorf("pdftotext failed (%w), and Python PDF libraries are not available", remembered));
    return Fail(Error::New("pdftotext and Python PDF libraries are not available"));
  }
  // With -c, the argument after the script becomes sys.argv[1], which the script opens.
  auto r = runPDFTextCommand(*python, {"-c", std::string(kPDFScript), p});
  if (r) return pdfText{r->out, "Python PDF library", r->truncated};
  if (!remembered) return Fail(r.error());
  return Fail(text::GoErrorf("pdftotext failed (%w), Python PDF extraction failed (%w)", remembered, r.error()));
}

std::string readPDFRef(std::string_view p, int64_t size) {
  PDFExtractor extractor;
  {
    std::lock_guard lock(extractorMu);
    extractor = extractPDFText();
  }
  auto r = extractor(p);
  if (!r)
    return text::Sprintf(
        "[PDF file %s, %d bytes — text extraction unavailable: %v. If this is a scanned/image-only PDF, use OCR or an "
        "available multimodal/vision tool with this path.]",
        std::string(p), size, r.error().Message());
  std::string_view trimmed = text::TrimSpace(r->text);
  // A successful run may still yield only whitespace, so the trimmed text decides between the note
  // and the content.
  if (trimmed.empty())
    return text::Sprintf(
        "[PDF file %s, %d bytes — no extractable text found. It may be scanned/image-only; use OCR or an available "
        "multimodal/vision tool with this path.]",
        std::string(p), size);
  std::string head = text::Sprintf("[PDF text extracted from %s using %s", std::string(p), r->method);
  if (r->truncated) head += text::Sprintf("; truncated to the first %d bytes", static_cast<int>(kPDFOutputCap));
  return head + "]\n" + std::string(trimmed);
}

}  // namespace qm::control
