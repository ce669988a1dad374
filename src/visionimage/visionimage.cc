/*
 * Recognises images by their leading bytes and shrinks those whose longer side is above the limit.
 * Fit runs its checks from cheap to costly: known type, header dimensions, early return for small
 * images, pixel count, and only then decoding, scaling and encoding. WebP goes through libwebp and
 * the other types through stb, and both paths meet in one packed pixel buffer. Refusals are
 * returned as errors wrapping ErrVisionBudget.
 */
#include "visionimage/visionimage.h"

#include <stb_image.h>
#include <stb_image_resize.h>
#include <stb_image_write.h>
#include <webp/decode.h>

#include <algorithm>
#include <memory>

#include "base/ascii.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::visionimage {

const Error ErrVisionBudget = Error::Sentinel("image does not fit the vision budget");

namespace {

bool startsWith(std::string_view b, std::string_view sig) {
  return b.size() >= sig.size() && b.substr(0, sig.size()) == sig;
}

// The stb encoders may deliver their output in several pieces, so each call has to append; ctx is
// the result string.
void appendTo(void* ctx, void* data, int size) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

// Each decoder's buffer goes back to the library that allocated it, hence two deleters.
struct stbFree {
  void operator()(unsigned char* p) const { stbi_image_free(p); }
};
struct webpFree {
  void operator()(uint8_t* p) const { WebPFree(p); }
};

}  // namespace

std::string DetectMime(std::string_view bytes) {
  std::string_view b = bytes.substr(0, std::min<size_t>(bytes.size(), 512));
  if (startsWith(b, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (startsWith(b, "\xff\xd8\xff")) return "image/jpeg";
  if (startsWith(b, "GIF87a") || startsWith(b, "GIF89a")) return "image/gif";
  // Bytes 4 to 7 hold the RIFF size and are skipped. "WEBPVP" covers the VP8, VP8L and VP8X chunk
  // names alike. The length test comes first because substr throws when its start lies past the
  // end.
  if (b.size() >= 14 && b.substr(0, 4) == "RIFF" && b.substr(8, 6) == "WEBPVP") return "image/webp";
  return "";
}

std::string Ext(std::string_view mime) {
  std::string m = ascii::ToLower(text::TrimSpace(mime));
  if (m == "image/gif") return ".gif";
  if (m == "image/png") return ".png";
  if (m == "image/jpeg") return ".jpg";
  if (m == "image/webp") return ".webp";
  return "";
}

// The mime only separates WebP from the rest; stb recognises the format from the bytes. Use width
// and height only after a true result.
bool Dimensions(std::string_view bytes, std::string_view mime, int& width, int& height) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  // stb takes the length as an int, so larger input is refused before the cast.
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) return false;
  int len = static_cast<int>(bytes.size());
  if (Ext(mime) == ".webp") return WebPGetInfo(data, bytes.size(), &width, &height) != 0;
  int comp = 0;
  return stbi_info_from_memory(data, len, &width, &height, &comp) != 0 && width > 0 && height > 0;
}

Result<Fitted> Fit(std::string_view bytes, std::string_view mime_in) {
  std::string mime = ascii::ToLower(text::TrimSpace(mime_in));
  std::string ext = Ext(mime);
  // Dimensions would pass an unsupported type on to stb, so such types have to be turned away
  // first.
  if (ext.empty())
    return Fail(text::GoErrorf("%w: no decoder for %s here, so its dimensions cannot be checked", ErrVisionBudget,
                               std::string(mime_in)));
  int w = 0, h = 0;
  if (!Dimensions(bytes, mime, w, h))
    return Fail(text::GoErrorf("%w: the bytes do not decode as %s, so its dimensions cannot be checked",
                               ErrVisionBudget, mime));
  // Only the header has been read here. The bytes come back as they were, with the mime trimmed
  // and in lower case.
  if (w <= kMaxSide && h <= kMaxSide) return Fitted{std::string(bytes), mime};
  // Must precede decoding, which allocates memory for all the pixels. The product is 64-bit
  // because 50,000 x 50,000 would overflow an int.
  if (static_cast<long long>(w) * h > kMaxPixels)
    return Fail(
        text::GoErrorf("%w: %dx%d is past the %d-pixel decode limit, so it cannot be downscaled — shrink it first",
                       ErrVisionBudget, w, h, kMaxPixels));
  // PNG and GIF keep transparency in a fourth channel; the rest end as JPEG, which has none.
  const bool png = ext == ".png" || ext == ".gif";
  const int channels = png ? 4 : 3;
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  std::unique_ptr<unsigned char, stbFree> stb_pixels;
  std::unique_ptr<uint8_t, webpFree> webp_pixels;
  unsigned char* pixels = nullptr;
  int dw = 0, dh = 0;
  if (ext == ".webp") {
    webp_pixels.reset(WebPDecodeRGB(data, bytes.size(), &dw, &dh));
    pixels = webp_pixels.get();
  } else {
    int comp = 0;
    stb_pixels.reset(stbi_load_from_memory(data, static_cast<int>(bytes.size()), &dw, &dh, &comp, channels));
    pixels = stb_pixels.get();
  }
  // The resize reads w x h pixels, so a buffer of another size would be read out of bounds.
  if (!pixels || dw != w || dh != h)
    return Fail(text::GoErrorf("%w: %dx%d failed to decode past its header", ErrVisionBudget, w, h));
  // The longer side becomes 1,568 and the other follows in proportion, rounded down: 3136x2000
  // gives 1568x1000. For 10000x3 the division gives 0, so the height is raised to 1.
  int nw = kMaxSide, nh = kMaxSide;
  if (w >= h) {
    nh = std::max(1, static_cast<int>(static_cast<long long>(h) * kMaxSide / w));
  } else {
    nw = std::max(1, static_cast<int>(static_cast<long long>(w) * kMaxSide / h));
  }
  // Rows are packed without padding, which is what the strides of 0 in the resize call mean.
  std::string scaled(static_cast<size_t>(nw) * nh * channels, '\0');
  auto* out = reinterpret_cast<unsigned char*>(scaled.data());
  // Catmull-Rom (cubic, support 2), the kernel the vision budget is defined with.
  if (!stbir_resize_uint8_generic(pixels, w, h, 0, out, nw, nh, 0, channels, png ? 3 : STBIR_ALPHA_CHANNEL_NONE, 0,
                                  STBIR_EDGE_CLAMP, STBIR_FILTER_CATMULLROM, STBIR_COLORSPACE_LINEAR, nullptr))
    return Fail(text::GoErrorf("%w: %dx%d failed to decode past its header", ErrVisionBudget, w, h));
  Fitted result;
  if (png) {
    result.mime = "image/png";
    if (!stbi_write_png_to_func(appendTo, &result.bytes, nw, nh, channels, out, nw * channels))
      return Fail(text::GoErrorf("%w: re-encoding %dx%d as PNG failed", ErrVisionBudget, nw, nh));
  } else {
    result.mime = "image/jpeg";
    if (!stbi_write_jpg_to_func(appendTo, &result.bytes, nw, nh, channels, out, 85))
      return Fail(text::GoErrorf("%w: re-encoding %dx%d as JPEG failed", ErrVisionBudget, nw, nh));
  }
  return result;
}

}  // namespace qm::visionimage
