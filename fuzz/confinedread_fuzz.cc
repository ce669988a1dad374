// The bounded reader of files that outside input names: the first byte picks
// what lies at the name (a regular file, links inside and out of the root, a
// link to a device, a FIFO, a folder), the second the limit, the rest is the
// content. The read never waits and never leaves the root: it gives the
// content of a regular file within the limit, else a refusal of its kind.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz.h"
#include "platform/confined_root.h"

namespace {

namespace fs = std::filesystem;

const fs::path& scratch() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "qm-confinedread-fuzz-XXXXXX").string();
    return fs::path(::mkdtemp(tmpl.data()));
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int shape = data[0] % 7;
  const size_t limit = data[1];
  const std::string content(reinterpret_cast<const char*>(data) + 2, size - 2);
  const fs::path root = scratch() / "root";
  fs::remove_all(scratch());
  fs::create_directories(root / "sub");
  std::ofstream(root / "sub" / "real", std::ios::binary) << content;
  std::ofstream(scratch() / "outside", std::ios::binary) << content;
  const fs::path at = root / "sub" / "name";
  switch (shape) {
    case 0: std::ofstream(at, std::ios::binary) << content; break;
    case 1: fs::create_symlink("real", at); break;
    case 2: fs::create_symlink(root / "sub" / "real", at); break;
    case 3: fs::create_symlink("../../outside", at); break;
    case 4: fs::create_symlink("/dev/zero", at); break;
    case 5: QM_FUZZ_CHECK(::mkfifo(at.c_str(), 0600) == 0); break;
    default: fs::create_directory(at); break;
  }
  auto got = qm::platform::ReadFileBelow(root.string(), at.string(), limit);
  const bool readable = shape <= 2;
  if (readable && content.size() <= limit) {
    QM_FUZZ_CHECK(got && *got == content);
  } else {
    QM_FUZZ_CHECK(!got);
    const qm::Error& e = got.error();
    if (readable) QM_FUZZ_CHECK(Is(e, qm::platform::ErrFileTooLarge));
    if (shape == 3 || shape == 4) QM_FUZZ_CHECK(Is(e, qm::platform::ErrLeavesRoot));
    if (shape >= 5) QM_FUZZ_CHECK(Is(e, qm::platform::ErrNotRegularFile));
    QM_FUZZ_CHECK(e.Message().find(root.string()) == 0);  // names the file below the root
  }
  return 0;
}
