/*
 * Loads a file's text together with where it came from and how it was encoded, so that a later
 * write can go back the same way. Text comes from the overlay when it can supply it, otherwise
 * from disk, and editSource::write follows that origin. The second half renders receipts of
 * replacements as marked lines, cutting long ones on UTF-8 boundaries to keep the output bounded.
 */
#include "tool_builtin/edit_source.h"

#include "fileutil/atomic.h"
#include "path/path.h"
#include "text/printf.h"
#include "text/strings.h"
#include "tool_builtin/walk.h"

namespace qm::tool::builtin {

namespace enc = fileutil::encoding;

// The disk is read first even with an overlay, because its encoding decides whether the overlay
// may be asked: only for plain UTF-8 and an absolute path. If the overlay yields no text, the disk
// text is used.
Result<editSource> readEditSource(const Context& ctx, FileOverlay* overlay, const std::string& p) {
  QM_ASSIGN_OR_RETURN(EncodedText disk, readFileEncoded(p));
  if (overlay && disk.kind == enc::Kind::UTF8 && path::IsAbs(p, HostRules().style)) {
    if (auto text = overlay->ReadTextFile(ctx, p)) return editSource{std::move(*text), enc::Kind::UTF8, true};
  }
  return editSource{std::move(disk.text), disk.kind, false};
}

Result<> writeFileEncoded(const std::string& p, std::string_view text, enc::Kind kind) {
  return fileutil::AtomicOverwriteFile(p, enc::Encode(text, kind), 0644);
}

// An overlay error ends the write, and true means the overlay has stored the text. On false the
// text goes to disk instead.
Result<> editSource::write(const Context& ctx, FileOverlay* overlay, const std::string& p,
                           std::string_view newText) const {
  if (fromOverlay && overlay) {
    auto handled = overlay->WriteTextFile(ctx, p, newText);
    if (!handled) return Fail(handled.error());
    if (*handled) return Ok();
  }
  return writeFileEncoded(p, newText, encoding);
}

namespace {

// UTF-8 continuation bytes have the form 10xxxxxx, so a cut in front of one would split a
// character.
bool Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

void appendReceiptSpan(std::string& b, char mark, std::string_view span) {
  if (span.empty()) {
    b += mark;
    b += "<empty>\n";
    return;
  }
  // Without this the split would yield one more empty piece: "a\nb\n" should give two marked
  // lines, not three.
  if (span.back() == '\n') span.remove_suffix(1);
  for (std::string_view piece : text::Split(span, "\n")) {
    b += mark;
    b += piece;
    b += '\n';
  }
}

}  // namespace

// The marker is added even if s would fit, so callers compare sizes first. With limit 100 and a
// 20-byte marker, room is 80: up to 60 bytes of head and 20 of tail.
std::string clipUTF8HeadTail(std::string_view s, int64_t limit, std::string_view marker) {
  if (limit < 0) limit = 0;
  const int64_t room = limit - static_cast<int64_t>(marker.size());
  // With no room for text, the marker itself is cut to the limit.
  if (room <= 0) {
    size_t n = std::min<size_t>(marker.size(), static_cast<size_t>(limit));
    while (n > 0 && n < marker.size() && Continuation(marker[n])) --n;
    return std::string(marker.substr(0, n));
  }
  const size_t head = static_cast<size_t>(room * 3 / 4);
  const size_t tail = static_cast<size_t>(room) - head;
  // The head end moves back and the tail start moves forward, so adjusting to character boundaries
  // can only shorten the result.
  size_t headEnd = std::min(head, s.size());
  while (headEnd > 0 && headEnd < s.size() && Continuation(s[headEnd])) --headEnd;
  size_t tailStart = s.size() > tail ? s.size() - tail : 0;
  while (tailStart < s.size() && Continuation(s[tailStart])) ++tailStart;
  std::string out(s.substr(0, headEnd));
  out += marker;
  out += s.substr(tailStart);
  return out;
}

std::string renderPostWriteReceipts(const std::vector<editReplacementReceipt>& receipts) {
  const size_t n = receipts.size();
  if (n == 0) return {};
  // Only the first and last receipts are shown; a line between them counts the rest.
  std::vector<size_t> shown{0};
  if (n >= 2) shown.push_back(n - 1);
  // Each span gets 896 bytes with one receipt shown and 448 with two, as each receipt has two
  // spans.
  const int64_t budget = std::max<int64_t>(1792 / (2 * static_cast<int64_t>(shown.size())), 128);
  const std::string_view spanMarker = "\n…[replacement span truncated]…\n";
  std::string b;
  for (size_t k = 0; k < shown.size(); ++k) {
    const editReplacementReceipt& r = receipts[shown[k]];
    if (k == 1) {
      b += "\n";
      if (n > 2) b += text::Sprintf("…[%d intermediate replacement receipt(s) omitted]…\n\n", n - 2);
    }
    const int64_t occ = r.occurrences < 1 ? 1 : r.occurrences;
    std::string note;
    if (r.fuzzy) note = occ == 1 ? ", fuzzy match" : ", fuzzy match, first matched sample shown";
    b += text::Sprintf("@@ replacement %d of %d (%d occurrence(s)%s) @@\n", shown[k] + 1, n, occ, note);
    auto span = [&](const std::string& s) {
      return static_cast<int64_t>(s.size()) > budget ? clipUTF8HeadTail(s, budget, spanMarker) : s;
    };
    appendReceiptSpan(b, '-', span(r.matched));
    appendReceiptSpan(b, '+', span(r.replacement));
  }
  // Headers and line marks come on top of the span budgets, so the whole is bounded once more.
  if (b.size() <= 2048) return b;
  return clipUTF8HeadTail(b, 2048,
                          "\n…[replacement receipt truncated; use read_file for complete current contents]…\n");
}

std::string withActualPostWriteReceipts(std::string output, const std::vector<editReplacementReceipt>& receipts) {
  if (receipts.empty()) return output;
  const std::string rendering = renderPostWriteReceipts(receipts);
  if (text::TrimSpace(rendering).empty()) return output;
  return output + "\nActual replacement receipt after write:\n" + rendering;
}

}  // namespace qm::tool::builtin
