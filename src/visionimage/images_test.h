// Test images made in memory: PNG, JPEG and WebP of any size, and a PNG
// header that claims a size without the pixels to match.
#pragma once

#include <stb_image_write.h>
#include <webp/encode.h>

#include <cstdint>
#include <string>

namespace qm::visionimage::testing {

inline void appendBytes(void* ctx, void* data, int size) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

// A gradient, so encoders have something to compress.
inline std::string pixels(int w, int h, int channels) {
  std::string p(static_cast<size_t>(w) * h * channels, '\0');
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < channels; ++c)
        p[(static_cast<size_t>(y) * w + x) * channels + c] = static_cast<char>((x * 7 + y * 3 + c * 50) & 0xff);
  return p;
}

inline std::string PNG(int w, int h) {
  std::string px = pixels(w, h, 3), out;
  stbi_write_png_to_func(appendBytes, &out, w, h, 3, px.data(), w * 3);
  return out;
}

inline std::string JPEG(int w, int h) {
  std::string px = pixels(w, h, 3), out;
  stbi_write_jpg_to_func(appendBytes, &out, w, h, 3, px.data(), 90);
  return out;
}

inline std::string WebP(int w, int h) {
  std::string px = pixels(w, h, 3);
  uint8_t* buf = nullptr;
  size_t n = WebPEncodeRGB(reinterpret_cast<const uint8_t*>(px.data()), w, h, w * 3, 75, &buf);
  std::string out(reinterpret_cast<const char*>(buf), n);
  WebPFree(buf);
  return out;
}

// A small PNG whose header says w x h.
inline std::string PNGClaiming(uint32_t w, uint32_t h) {
  std::string png = PNG(4, 4);
  auto put = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) png[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
  };
  put(16, w);  // IHDR data follows the 8-byte signature, length and type
  put(20, h);
  return png;
}

}  // namespace qm::visionimage::testing
