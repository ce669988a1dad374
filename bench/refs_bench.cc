// Fitting images to the vision budget beside a plain decode of the same
// bytes, and the workspace reference search over 50,000 files.
#include <benchmark/benchmark.h>
#include <stb_image.h>

#include <filesystem>
#include <fstream>

#include "fileref/fileref.h"
#include "testing/temp_dir.h"
#include "visionimage/images_test.h"
#include "visionimage/visionimage.h"

namespace {

namespace fs = std::filesystem;
using namespace qm;

// Encoded on the first call and then kept for the process. Callers evaluate it as an argument,
// before the timing loop starts, so the encoding stays out of the measured time.
const std::string& photo() {
  static const std::string bytes = visionimage::testing::JPEG(4032, 3024);
  return bytes;
}
const std::string& square() {
  static const std::string bytes = visionimage::testing::PNG(3000, 3000);
  return bytes;
}

void fitBench(benchmark::State& state, const std::string& bytes, const char* mime) {
  for (auto _ : state) {
    auto fitted = visionimage::Fit(bytes, mime);
    // Keeps the compiler from dropping a result that nothing reads.
    benchmark::DoNotOptimize(fitted);
  }
}

void decodeBench(benchmark::State& state, const std::string& bytes) {
  for (auto _ : state) {
    int w = 0, h = 0, c = 0;
    // The final 0 asks for the channel count stored in the file, so no channel conversion is added
    // to the decode.
    unsigned char* px = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(bytes.data()),
                                              static_cast<int>(bytes.size()), &w, &h, &c, 0);
    benchmark::DoNotOptimize(px);
    // Freed inside the loop, so memory stays flat however many iterations run; the release counts
    // towards the time.
    stbi_image_free(px);
  }
}

void BM_FitPhotoJPEG(benchmark::State& s) { fitBench(s, photo(), "image/jpeg"); }
void BM_DecodePhotoJPEG(benchmark::State& s) { decodeBench(s, photo()); }
void BM_FitSquarePNG(benchmark::State& s) { fitBench(s, square(), "image/png"); }
void BM_DecodeSquarePNG(benchmark::State& s) { decodeBench(s, square()); }
BENCHMARK(BM_FitPhotoJPEG)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodePhotoJPEG)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FitSquarePNG)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeSquarePNG)->Unit(benchmark::kMillisecond);

// 50,000 files in 500 folders of 100; the query matches a few.
const fs::path& tree() {
  static qm::testing::TempDir dir;
  // Builds the tree once, on the first call, and needs dir to be initialised before it.
  static bool made = [] {
    for (int d = 0; d < 500; ++d) {
      fs::path folder = dir.Path() / ("pkg" + std::to_string(d)) / "src";
      fs::create_directories(folder);
      // The temporary stream creates an empty file and closes it at once. In each folder f == 7
      // gives file7_ctl.cc, so 500 names contain "ctl".
      for (int f = 0; f < 100; ++f) std::ofstream(folder / ("file" + std::to_string(f) + (f == 7 ? "_ctl.cc" : ".cc")));
    }
    return true;
  }();
  (void)made;
  return dir.Path();
}

void BM_Search50k(benchmark::State& state) {
  // Building the 50,000 files happens here, ahead of the timed loop.
  const std::string root = tree().string();
  for (auto _ : state) {
    auto hits = fileref::Search(root, "ctl", 50);
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_Search50k)->Unit(benchmark::kMillisecond);

}  // namespace
