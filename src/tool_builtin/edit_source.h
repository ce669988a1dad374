// How the writer tools read a file and write it back without changing what
// the edit did not ask for: its encoding, its permission bits, atomically.
// Also the size-bounded receipts of what each replacement really did.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "fileutil/encoding/encoding.h"
#include "tool_builtin/tools.h"

namespace qm::tool::builtin {

struct editSource {
  std::string text;  // UTF-8
  fileutil::encoding::Kind encoding = fileutil::encoding::Kind::UTF8;
  bool fromOverlay = false;

  Result<> write(const Context& ctx, FileOverlay* overlay, const std::string& p, std::string_view newText) const;
};

Result<editSource> readEditSource(const Context& ctx, FileOverlay* overlay, const std::string& p);
// Atomic, in the given encoding; an existing file keeps its permission bits.
Result<> writeFileEncoded(const std::string& p, std::string_view text, fileutil::encoding::Kind kind);

struct editReplacementReceipt {
  std::string matched;
  std::string replacement;
  int64_t occurrences = 0;
  bool fuzzy = false;
};

// s cut to at most limit bytes: about three quarters head, the marker, the
// tail; no UTF-8 character is cut.
std::string clipUTF8HeadTail(std::string_view s, int64_t limit, std::string_view marker);
std::string renderPostWriteReceipts(const std::vector<editReplacementReceipt>& receipts);
std::string withActualPostWriteReceipts(std::string output, const std::vector<editReplacementReceipt>& receipts);

}  // namespace qm::tool::builtin
