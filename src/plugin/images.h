// One image item of an MCP tool result made fit for a vision model: a short
// label for the result's text and a data URL, or a label that says why the
// image was left out. Never fails.
#pragma once

#include <string>
#include <string_view>

namespace qm::plugin {

// At most this many images are attached to one tool result.
inline constexpr int kMaxToolResultImages = 5;
// At most this many characters of base64 text per image item.
inline constexpr size_t kMaxToolResultImageBase64 = 4'194'304;

struct toolResultImageOut {
  std::string label;
  std::string dataURL;  // empty when the image was left out
};

toolResultImageOut toolResultImage(std::string_view declared_type, std::string_view data, int attached);

}  // namespace qm::plugin
