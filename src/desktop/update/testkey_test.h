// A minisign key made for one test with Debian's minisign, and detached
// signatures made with it, in both the prehashed and the legacy form.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/temp_dir.h"

namespace qm::desktop::update::testkey {

class TestKey {
 public:
  TestKey() {
    const std::string cmd = "minisign -G -W -p " + pub().string() + " -s " + sec().string() + " >/dev/null 2>&1";
    ok_ = std::system(cmd.c_str()) == 0;
  }
  bool ok() const { return ok_; }
  // The public key's two-line text.
  std::string PublicKey() const { return read(pub()); }
  // The signature of data (legacy: the file itself is signed, not its BLAKE2b digest).
  std::string Sign(const std::string& data, bool legacy = false) const {
    const auto file = dir_.Path() / "payload";
    std::ofstream(file, std::ios::binary) << data;
    const auto sig = dir_.Path() / "payload.minisig";
    std::filesystem::remove(sig);
    const std::string cmd = "minisign -S " + std::string(legacy ? "-l " : "") + "-s " + sec().string() + " -m " +
                            file.string() + " -x " + sig.string() + " -t release >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return "";
    return read(sig);
  }

 private:
  std::filesystem::path pub() const { return dir_.Path() / "key.pub"; }
  std::filesystem::path sec() const { return dir_.Path() / "key.sec"; }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  qm::testing::TempDir dir_;
  bool ok_ = false;
};

}  // namespace qm::desktop::update::testkey
