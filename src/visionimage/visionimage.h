// Images for vision models: the type of a pasted or referenced image by
// content sniffing, its file extension, and fitting it to the vision budget
// (longer side at most 1,568 pixels, at most 50,000,000 pixels decoded).
//
//   auto fitted = visionimage::Fit(bytes, visionimage::DetectMime(bytes));
//   if (!fitted && Is(fitted.error(), visionimage::ErrVisionBudget)) report(...);
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qm::visionimage {

inline constexpr int kMaxSide = 1568;
inline constexpr long long kMaxPixels = 50'000'000;

// "image does not fit the vision budget": every refusal of Fit wraps it.
extern const Error ErrVisionBudget;

// "image/png", "image/jpeg", "image/gif" or "image/webp" by the first 512
// bytes; "" for anything else.
std::string DetectMime(std::string_view bytes);
// ".gif", ".png", ".jpg", ".webp" for those four types (trimmed, any case); "".
std::string Ext(std::string_view mime);

struct Fitted {
  std::string bytes;
  std::string mime;
};
// The image unchanged when both sides are within the budget; otherwise scaled
// so the longer side is 1,568 pixels and re-encoded (PNG for PNG and GIF,
// JPEG of quality 85 otherwise).
Result<Fitted> Fit(std::string_view bytes, std::string_view mime);

// The dimensions from the header alone; false when it does not decode.
bool Dimensions(std::string_view bytes, std::string_view mime, int& width, int& height);

}  // namespace qm::visionimage
