#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "fileutil/encoding/encoding.h"
#include "path/path.h"
#include "platform/oserror.h"
#include "platform/unique_fd.h"
#include "text/printf.h"
#include "tool_builtin/tools.h"

namespace qm::tool::builtin {

namespace enc = fileutil::encoding;

namespace {

constexpr size_t kSampleBytes = 8192;
constexpr size_t kDetectBytes = 262144;
constexpr size_t kChunkBytes = 65536;
constexpr size_t kMaxLineBytes = 1048576;
constexpr int64_t kDefaultLimit = 2000;

// Appends up to n bytes; fewer only at the end of the file.
Result<size_t> ReadUpTo(int fd, std::string& out, size_t n, const std::string& p) {
  size_t got = 0;
  const size_t start = out.size();
  out.resize(start + n);
  while (got < n) {
    const ssize_t r = ::read(fd, out.data() + start + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      out.resize(start + got);
      return Fail(platform::NewOSError("read", p, errno));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(start + got);
  return got;
}

Result<> ReadRest(int fd, std::string& out, const std::string& p) {
  for (;;) {
    QM_ASSIGN_OR_RETURN(const size_t got, ReadUpTo(fd, out, kChunkBytes, p));
    if (got == 0) return Ok();
  }
}

// Feeds the numbered-line writer: first the text already in hand, then
// chunks pulled from the file, stopping once the page and one more line are seen.
using ChunkSource = std::function<Result<std::string>()>;  // empty: end of input

Result<std::string> Scan(std::string head, const ChunkSource& more, int64_t offset, int64_t limit) {
  int64_t n = 0;
  std::vector<std::string> lines;
  bool moreLines = false;
  std::string buf = std::move(head);
  size_t pos = 0;
  bool eof = !more;
  auto takeLine = [&](std::string_view line) -> bool {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++n;
    if (n <= offset) return true;
    if (static_cast<int64_t>(lines.size()) < limit) {
      lines.emplace_back(line);
      return true;
    }
    moreLines = true;
    return false;
  };
  for (;;) {
    const size_t nl = buf.find('\n', pos);
    if (nl != std::string::npos) {
      if (nl - pos >= kMaxLineBytes) return Fail(Error::New("scan: bufio.Scanner: token too long"));
      if (!takeLine(std::string_view(buf).substr(pos, nl - pos))) break;
      pos = nl + 1;
      continue;
    }
    if (buf.size() - pos >= kMaxLineBytes) return Fail(Error::New("scan: bufio.Scanner: token too long"));
    if (eof) {
      if (pos < buf.size()) takeLine(std::string_view(buf).substr(pos));
      break;
    }
    buf.erase(0, pos);
    pos = 0;
    auto chunk = more();
    if (!chunk) return Fail(text::GoErrorf("scan: %w", chunk.error()));
    if (chunk->empty()) {
      eof = true;
    } else {
      buf += *chunk;
    }
  }
  if (n == 0) return std::string("(empty file)");
  if (lines.empty()) return text::Sprintf("(offset %d is past EOF — file has %d lines)", offset, n);
  const int64_t last = offset + static_cast<int64_t>(lines.size());
  const int width = static_cast<int>(std::to_string(last).size());
  std::string out;
  for (size_t k = 0; k < lines.size(); ++k) {
    out += text::Sprintf("%*d→%s\n", width, offset + static_cast<int64_t>(k) + 1, lines[k]);
  }
  if (moreLines) out += text::Sprintf("\n[more lines below; pass offset=%d to continue]\n", last);
  return out;
}

std::string_view imageKind(std::string_view s) {
  if (s.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "PNG";
  if (s.starts_with("\xFF\xD8\xFF")) return "JPEG";
  if (s.starts_with("GIF8")) return "GIF";
  if (s.size() >= 12 && s.starts_with("RIFF") && s.substr(8, 4) == "WEBP") return "WebP";
  return {};
}

Error binaryRefusal(const std::string& display, std::string_view sample, bool external) {
  if (const std::string_view kind = imageKind(sample); !kind.empty()) {
    return Error::New(text::Sprintf(
        "%s is a %s image; read_file reads text. Reference it as @%s — a model that reads images receives the "
        "picture itself, and one that cannot delegates with read_only_task",
        display, kind, display));
  }
  if (external) return Error::New(text::Sprintf("binary file %s (NUL byte detected); not shown by read_file", display));
  return Error::New(text::Sprintf("binary file %s (NUL byte detected); use `bash hexdump` or another tool", display));
}

}  // namespace

std::string ReadFileTool::Description() const {
  return "Read a text file with optional line offset/limit. Output prefixes each line with its 1-based number (e.g. "
         "`   42→...`) so subsequent edit_file calls can target exact lines. Use `offset` and `limit` to page through "
         "large files; the tool reports total length and pagination hints in a trailer.";
}

std::string ReadFileTool::Schema() const {
  return R"js({
  "type": "object",
  "properties": {
    "path": {"type": "string", "description": "File path"},
    "offset": {"type": "integer", "description": "0-based line offset to start reading from (default 0)", "minimum": 0},
    "limit": {"type": "integer", "description": "Maximum lines to return (default 2000)", "minimum": 1}
  },
  "required": ["path"]
})js";
}

std::string ReadFileTool::ReadTarget(std::string_view args) {
  auto r = ArgReader::Parse(args, "readFileArgs");
  if (!r) return {};
  std::string p;
  if (!r->Str("path", p) || p.empty()) return {};
  return resolveReadablePath(b_.workDir, p, b_.paths.get()).Path;
}

Result<std::string> ReadFileTool::Execute(const Context& ctx, std::string_view args) {
  std::string argPath;
  int64_t offset = 0, limit = 0;
  {
    auto r = ArgReader::Parse(args, "readFileArgs");
    if (!r) return Fail(invalidArgs(r.error()));
    for (auto res : {r->Str("path", argPath), r->Int("offset", offset), r->Int("limit", limit)}) {
      if (!res) return Fail(invalidArgs(res.error()));
    }
  }
  if (argPath.empty()) return Fail(Error::New("path is required"));
  const ResolvedPath r = resolveReadablePath(b_.workDir, argPath, b_.paths.get());
  const std::string& p = r.Path;
  const std::string& shown = r.DisplayPath;
  auto readError = [&](const Error& e) {
    if (r.External) return Error::New(text::Sprintf("read %s: %s", shown, r.ErrorText(e)));
    return text::GoErrorf("read %s: %w", shown, e);
  };
  if (confineRead(b_.forbidRoots, p)) {
    const Error missing = notExistError("open", p);
    if (r.External) return Fail(Error::New(text::Sprintf("read %s: %s", shown, r.ErrorText(missing))));
    return Fail(missing);
  }
  if (offset < 0) offset = 0;
  if (limit < 1) limit = kDefaultLimit;

  if (overlay_ && !r.External && path::IsAbs(p, r.Rules.style)) {
    if (auto text = overlay_->ReadTextFile(ctx, p)) return Scan(std::move(*text), nullptr, offset, limit);
  }
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return Fail(Error::New(text::Sprintf(
        "%s is a directory, not a file — use the ls tool to list it, or read a specific file inside it", shown)));
  }
  // Non-blocking, so that a pipe put in the file's place cannot hang the open.
  const int raw = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (raw < 0) return Fail(readError(platform::NewOSError("open", p, errno)));
  platform::UniqueFd fd(raw);
  if (::fstat(fd.Get(), &st) != 0) return Fail(readError(platform::NewOSError("stat", p, errno)));
  if (S_ISDIR(st.st_mode)) {
    return Fail(Error::New(text::Sprintf(
        "%s is a directory, not a file — use the ls tool to list it, or read a specific file inside it", shown)));
  }
  if (!S_ISREG(st.st_mode)) {
    return Fail(Error::New(
        text::Sprintf("%s is not a regular file (a pipe, socket or device); read_file reads text files only", shown)));
  }
  ::fcntl(fd.Get(), F_SETFL, ::fcntl(fd.Get(), F_GETFL) & ~O_NONBLOCK);

  std::string sample;
  auto got = ReadUpTo(fd.Get(), sample, kSampleBytes, p);
  if (!got) return Fail(readError(got.error()));
  const ChunkSource fromFile = [&]() -> Result<std::string> {
    std::string chunk;
    QM_TRY(ReadUpTo(fd.Get(), chunk, kChunkBytes, p));
    return chunk;
  };
  auto decodeWhole = [&](enc::Kind kind) -> Result<std::string> {
    if (auto rest = ReadRest(fd.Get(), sample, p); !rest) return Fail(readError(rest.error()));
    return Scan(enc::Decode(sample, kind), nullptr, offset, limit);
  };
  if (sample.starts_with("\xEF\xBB\xBF")) return Scan(sample.substr(3), fromFile, offset, limit);
  if (sample.starts_with("\xFF\xFE")) return decodeWhole(enc::Kind::UTF16LE);
  if (sample.starts_with("\xFE\xFF")) return decodeWhole(enc::Kind::UTF16BE);
  if (auto kind = enc::DetectUTF16NoBOM(sample)) return decodeWhole(*kind);
  if (sample.find('\0') != std::string::npos) return Fail(binaryRefusal(shown, sample, r.External));

  bool ended = sample.size() < kSampleBytes;
  if (!ended) {
    auto extra = ReadUpTo(fd.Get(), sample, kDetectBytes - kSampleBytes, p);
    if (!extra) return Fail(readError(extra.error()));
    ended = *extra < kDetectBytes - kSampleBytes;
  }
  std::string_view detect = sample;
  if (!ended) {
    const size_t nl = sample.rfind('\n');
    if (nl != std::string::npos) detect = detect.substr(0, nl + 1);
  }
  if (enc::Detect(detect) == enc::Kind::GB18030) {
    std::unique_ptr<enc::StreamDecoder> dec = enc::Decoder(enc::Kind::GB18030);
    if (dec) {
      std::string head = dec->Feed(sample);
      bool finished = false;
      const ChunkSource decoded = [&]() -> Result<std::string> {
        while (!finished) {
          std::string chunk;
          QM_TRY(ReadUpTo(fd.Get(), chunk, kChunkBytes, p));
          if (chunk.empty()) {
            finished = true;
            return dec->Finish();
          }
          std::string out = dec->Feed(chunk);
          if (!out.empty()) return out;
        }
        return std::string();
      };
      return Scan(std::move(head), decoded, offset, limit);
    }
  }
  return Scan(std::move(sample), fromFile, offset, limit);
}

}  // namespace qm::tool::builtin
