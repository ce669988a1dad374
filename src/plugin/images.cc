/*
 * Turns one base64 image from a tool result into a text note and, if accepted, a data URL. Cheap
 * checks on count, declared type and size come before decoding and fitting. A refusal is not an
 * error: it returns a note with the reason and an empty URL.
 */
#include "plugin/images.h"

#include "hash/base64.h"
#include "text/printf.h"
#include "text/strings.h"
#include "visionimage/visionimage.h"

namespace qm::plugin {

toolResultImageOut toolResultImage(std::string_view declared_type, std::string_view data, int attached) {
  if (attached >= kMaxToolResultImages) return {"[image omitted: per-result image limit reached]", ""};
  std::string type = text::ToLower(text::TrimSpace(declared_type));
  if (type.empty()) type = "image/png";
  if (type != "image/png" && type != "image/jpeg" && type != "image/gif" && type != "image/webp") {
    return {"[image omitted: unsupported type " + type + "]", ""};
  }
  std::string cleaned;
  cleaned.reserve(data.size());
  for (char c : data) {
    if (c != '\t' && c != '\n' && c != '\r' && c != ' ') cleaned.push_back(c);
  }
  if (cleaned.empty()) return {"[image omitted: no data]", ""};
  // The limit counts base64 characters left after white space is dropped, not decoded bytes.
  if (cleaned.size() > kMaxToolResultImageBase64) {
    return {text::Sprintf("[image omitted: %d bytes exceeds the %d-byte limit]", static_cast<int64_t>(cleaned.size()),
                          static_cast<int64_t>(kMaxToolResultImageBase64)),
            ""};
  }
  auto decoded = hash::Base64Decode(cleaned);
  if (!decoded) return {"[image omitted: invalid base64]", ""};
  auto fitted = visionimage::Fit(*decoded, visionimage::DetectMime(*decoded));
  if (!fitted) return {"[image omitted: " + fitted.error().Message() + "]", ""};
  // The input text is reused only if type and byte count both match; an image declared image/jpeg
  // but fitted as image/png is encoded anew and labelled image/png.
  const bool unchanged = fitted->mime == type && fitted->bytes.size() == decoded->size();
  std::string b64 = unchanged ? std::move(cleaned) : hash::Base64Encode(fitted->bytes);
  return {"[image: " + fitted->mime + "]", "data:" + fitted->mime + ";base64," + b64};
}

}  // namespace qm::plugin
