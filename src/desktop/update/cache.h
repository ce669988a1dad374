// The download cache and the checks that make a release file trustworthy: a
// download is held in memory, checked (size, SHA-256, minisign signature) and
// only then written; a cached file is trusted again only after its SHA-256 is
// recomputed. "downloaded.json" records the last verified download.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "desktop/update/catalog.h"

namespace qm::desktop::update {

inline constexpr int64_t kMaxSignatureBytes = 65536;
inline constexpr std::string_view kRecordFile = "downloaded.json";

// The folder "updates" in the cache root (0700, made with its parents).
Result<std::string> CacheDir();

struct record {
  std::string Version{};
  std::string Channel{};
  std::string Platform{};
  std::string Path{};
  int64_t Size = 0;
  std::string SHA256{};
  std::string DownloadedAt{};
  std::string ArtifactKind{};
  std::string SignaturePath{};

  bool serves(std::string_view kind) const;
};

class Cache {
 public:
  explicit Cache(std::string dir) : dir_(std::move(dir)) {}
  const std::string& Dir() const { return dir_; }

  Result<Artifact> Save(std::string_view version, std::string_view data, std::string_view kind, const Asset& asset,
                        std::string_view signature) const;
  bool Holds(std::string_view version, std::string_view kind, const Asset& asset) const;
  Result<std::pair<std::string, Artifact>> Verified(std::string_view version) const;
  Result<record> load() const;

 private:
  std::string dir_{};
};

// The cache file name: the URL's last path segment when it is one safe file
// name, else "Quillmot-<version>-windows-amd64.update".
std::string artifactName(const Asset& asset, std::string_view version);

Result<> CheckSHA256(std::string_view data, std::string_view hexDigest);
bool fileSHA256Matches(const std::string& path, std::string_view hexDigest);
// A detached minisign signature of data, checked against the public key.
Result<> verifyWith(std::string_view publicKey, std::string_view data, std::string_view signature);

// The signature check DownloadManifest uses (verifyWith by default).
using VerifyFunc = std::function<Result<>(std::string_view publicKey, std::string_view data, std::string_view sig)>;
class ScopedVerify {
 public:
  explicit ScopedVerify(VerifyFunc f);
  ~ScopedVerify();
  ScopedVerify(const ScopedVerify&) = delete;
  ScopedVerify& operator=(const ScopedVerify&) = delete;

 private:
  VerifyFunc prev_{};
};
Result<> Verify(std::string_view publicKey, std::string_view data, std::string_view signature);

}  // namespace qm::desktop::update
