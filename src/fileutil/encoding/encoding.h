// Text file encodings: UTF-8 with or without a mark, UTF-16 of either byte
// order with or without a mark, and GB18030. Readers see UTF-8; writers put a
// file back in the encoding it had.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qm::fileutil::encoding {

// Stored as plain numbers in checkpoint records: the values are fixed.
enum class Kind : int {
  UTF8 = 0,
  UTF8BOM = 1,
  UTF16LE = 2,
  UTF16BE = 3,
  GB18030 = 4,
  Unknown = 5,  // neither UTF-8 nor lossless GB18030: passed through unchanged
  UTF16LENoBOM = 6,
  UTF16BENoBOM = 7,
};

// The kind of data: a mark, then mark-less UTF-16, then valid UTF-8, then
// GB18030 when the bytes decode and encode back unchanged, else Unknown.
Kind Detect(std::string_view data);

// UTF16LENoBOM or UTF16BENoBOM when the zero bytes of data (at least 16 bytes)
// follow the pattern of mark-less UTF-16; nullopt otherwise.
std::optional<Kind> DetectUTF16NoBOM(std::string_view data);

// The kind from the byte-order mark alone: UTF8BOM, UTF16LE, UTF16BE or UTF8.
Kind DetectQuick(std::string_view head);

// A streaming decoder to UTF-8. Bytes of a sequence cut at a chunk's end are
// kept for the next chunk; Finish turns whatever is left into U+FFFD.
class StreamDecoder {
 public:
  virtual ~StreamDecoder() = default;
  virtual std::string Feed(std::string_view chunk) = 0;
  virtual std::string Finish() = 0;
};

// A streaming decoder for GB18030; null for every other kind (callers strip
// a UTF-8 mark themselves and decode UTF-16 whole).
std::unique_ptr<StreamDecoder> Decoder(Kind kind);

// data as UTF-8. kind must be what Detect gave for data: the marked kinds
// expect their mark at the start. Malformed input becomes U+FFFD.
std::string Decode(std::string_view data, Kind kind);

std::string DecodeToUTF8(std::string_view data);

// The file's content as UTF-8, or the read error unchanged.
Result<std::string> ReadFileUTF8(const std::filesystem::path& path);

// The bytes to write for UTF-8 text in kind, with its mark where it has one.
std::string Encode(std::string_view text, Kind kind);

}  // namespace qm::fileutil::encoding
