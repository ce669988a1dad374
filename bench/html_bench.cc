// htmlToText on 1 MiB of real pages (the git documentation that Debian's
// git-doc ships, the largest pages first, cut at 1 MiB: web_fetch's body cap),
// and the tokenizer alone on the same bytes. Target: 50 MB/s for the whole
// conversion.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include "htmltoken/htmltoken.h"
#include "tool_builtin/html_text.h"

namespace {

namespace fs = std::filesystem;

const std::string& Page() {
  static const std::string page = [] {
    std::vector<std::pair<uintmax_t, fs::path>> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/usr/share/doc/git-doc", ec)) {
      if (e.path().extension() == ".html") files.emplace_back(e.file_size(), e.path());
    }
    std::sort(files.rbegin(), files.rend());
    std::string out;
    for (const auto& [size, p] : files) {
      if (out.size() >= (1u << 20)) break;
      std::ifstream f(p, std::ios::binary);
      out.append(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    out.resize(std::min<size_t>(out.size(), 1u << 20));
    return out;
  }();
  return page;
}

void BM_HTMLToText(benchmark::State& state) {
  const std::string& page = Page();
  if (page.empty()) {
    state.SkipWithError("needs git-doc (scripts/deps)");
    return;
  }
  size_t out = 0;
  for (auto _ : state) {
    std::string text = qm::tool::builtin::htmlToText(page);
    out = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
  state.counters["text_bytes"] = static_cast<double>(out);
}
BENCHMARK(BM_HTMLToText)->Unit(benchmark::kMillisecond);

void BM_Tokenize(benchmark::State& state) {
  const std::string& page = Page();
  for (auto _ : state) {
    qm::htmltoken::Tokenizer z(page);
    size_t n = 0;
    while (z.Next().type != qm::htmltoken::TokenType::kError) ++n;
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_Tokenize)->Unit(benchmark::kMillisecond);

}  // namespace
