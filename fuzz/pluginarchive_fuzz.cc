// Plugin archives from outside: zip files and gzip tarballs. Extraction
// never crashes and never writes outside its folder: a zip leaves nothing
// behind when it fails, and every file lies below the folder it was given.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz.h"
#include "installsource/internal.h"

namespace {

namespace fs = std::filesystem;

// Every entry below root, none a link or a special file.
bool onlyPlainEntriesBelow(const fs::path& root) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const auto st = it->symlink_status(ec);
    if (!fs::is_regular_file(st) && !fs::is_directory(st)) return false;
    const std::string rel = it->path().lexically_relative(root).generic_string();
    if (rel.empty() || rel.starts_with("..")) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qm::installsource;
  const std::string_view bytes = FuzzText(data, size);
  std::string base = (fs::temp_directory_path() / "qm-archive-fuzz-XXXXXX").string();
  if (!::mkdtemp(base.data())) return 0;
  const fs::path work(base);
  {
    // The zip extractor's own folder goes under work, so what it leaves shows.
    const std::string old = getenv("TMPDIR") ? getenv("TMPDIR") : "";
    ::setenv("TMPDIR", base.c_str(), 1);
    const fs::path zip = work / "in.zip";
    std::ofstream(zip, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    auto r = unpackPluginZip(zip.string());
    if (r) {
      QM_FUZZ_CHECK(fs::path(r->root).string().starts_with(base));
      QM_FUZZ_CHECK(onlyPlainEntriesBelow(work));
      r->cleanup();
    }
    size_t left = 0;
    for (const auto& e : fs::directory_iterator(work)) left += e.path().filename() != "in.zip";
    QM_FUZZ_CHECK(left == 0);
    if (old.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", old.c_str(), 1);
    }
  }
  const fs::path dest = work / "tar";
  fs::create_directories(dest);
  (void)unpackTarball(bytes, dest.string());
  QM_FUZZ_CHECK(onlyPlainEntriesBelow(work));
  if (auto p = localArchivePath(bytes.substr(0, 256))) {
    QM_FUZZ_CHECK(!p->empty() && !p->starts_with("/") && p->find(':') == std::string::npos);
    QM_FUZZ_CHECK(*p != ".." && !p->starts_with("../") && p->find("/../") == std::string::npos);
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
