// GB18030 through the C library's iconv, with our own replacement of
// malformed input (iconv itself stops at it).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fileutil/encoding/encoding.h"

namespace qm::fileutil::encoding {

// A GB18030 decoder, or null when the codec cannot be opened.
std::unique_ptr<StreamDecoder> NewGB18030Decoder();

// text (UTF-8, invalid bytes taken as U+FFFD) in GB18030; nullopt on a codec error.
std::optional<std::string> EncodeGB18030(std::string_view text);

}  // namespace qm::fileutil::encoding
