// Completion of the composer line at the cursor. The front end counts
// positions in UTF-16 units; completion works on bytes.
#include "control/commands/slash.h"
#include "control/session_api.h"
#include "serve/http/reply.h"
#include "serve/routes/server.h"
#include "text/strconv.h"
#include "text/utf16.h"

namespace qm::serve {

namespace {

// Counted in bytes, not UTF-16 units; a line of exactly 8192 bytes is still completed.
constexpr size_t kMostCompletionLine = 8192;

}  // namespace

void Server::complete(ResponseWriter& w, const Request& r) {
  auto q = r.Query();
  std::string line = q.Get("line");
  if (line.size() > kMostCompletionLine) {
    return refuse(w, 413, "complete.line_too_long", "that line is too long to complete");
  }
  size_t at = line.size();
  // A missing or empty cursor means the end of the line.
  if (std::string cursor = q.Get("cursor"); !cursor.empty()) {
    auto units = text::ParseInt(cursor, 10, 64);
    if (!units) {
      return refuse(w, 400, "request.bad_value", "cursor must be a number",
                    {{"field", "cursor"}, {"allowed", nlohmann::ordered_json::array({"a number"})}});
    }
    // With a line starting with "é", cursor 1 becomes byte offset 2.
    at = text::UTF16ToByteOffset(line, *units);
  }
  control::Completion done;
  auto data = ctl()->Catalog().CompletionData();
  data.Scoped = true;
  done = control::Complete(line, static_cast<long>(at), data);
  // Both ends of the replaced range come back as byte offsets into the same line, so they are
  // turned into UTF-16 units before the answer is encoded.
  done.From = text::ByteOffsetToUTF16(line, static_cast<int64_t>(done.From));
  done.To = text::ByteOffsetToUTF16(line, static_cast<int64_t>(done.To));
  writeJSONBytes(w, 200, done.JSON());
}

}  // namespace qm::serve
