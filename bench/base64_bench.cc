// The decode of a wallpaper upload's text (16 MiB of base64, a megabyte at a
// time as the upload route takes it), beside OpenSSL's EVP_DecodeBlock on the
// same pieces; and the SHA-256 of the 12 MiB image, which the route computes
// beside the decode, for scale.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>
#include <string_view>

#include "hash/base64.h"
#include "hash/hash.h"

namespace {

constexpr size_t kPiece = size_t{1} << 20;

const std::string& image() {
  static const std::string img = [] {
    std::string b(12 * 1024 * 1024, '\0');
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>((i * 2654435761u) >> 13);
    return b;
  }();
  return img;
}

const std::string& text() {
  static const std::string t = qm::hash::Base64Encode(image());
  return t;
}

void BM_DecodeWallpaperText(benchmark::State& state) {
  const std::string& t = text();
  std::string out;
  for (auto _ : state) {
    for (size_t at = 0; at < t.size(); at += kPiece) {
      if (!qm::hash::Base64DecodeInto(std::string_view(t).substr(at, kPiece), out)) state.SkipWithError("decode failed");
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}
BENCHMARK(BM_DecodeWallpaperText)->Unit(benchmark::kMillisecond);

void BM_OpenSSLDecodeBlockOfTheSameText(benchmark::State& state) {
  const std::string& t = text();
  std::string out(kPiece / 4 * 3, '\0');
  for (auto _ : state) {
    for (size_t at = 0; at < t.size(); at += kPiece) {
      const std::string_view piece = std::string_view(t).substr(at, kPiece);
      const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                    reinterpret_cast<const unsigned char*>(piece.data()), static_cast<int>(piece.size()));
      if (n < 0) state.SkipWithError("decode failed");
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}
BENCHMARK(BM_OpenSSLDecodeBlockOfTheSameText)->Unit(benchmark::kMillisecond);

void BM_Sha256OfTheImage(benchmark::State& state) {
  const std::string& img = image();
  for (auto _ : state) {
    qm::hash::Sha256Hasher h;
    for (size_t at = 0; at < img.size(); at += kPiece / 4 * 3) h.Update(std::string_view(img).substr(at, kPiece / 4 * 3));
    benchmark::DoNotOptimize(h.SumHex());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * img.size()));
}
BENCHMARK(BM_Sha256OfTheImage)->Unit(benchmark::kMillisecond);

}  // namespace
