// The release download of the command-line program for another machine:
// the archive and its SHA256SUMS list from the release folder of a version,
// the list's minisign signature checked against the release key, the
// archive's digest checked against the list, and the executable taken out
// of the archive. Everything stays in memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "netclient/http.h"

namespace qm::releaseasset {

inline constexpr int64_t kAssetLimit = 256LL << 20;
inline constexpr int64_t kSumsLimit = 1LL << 20;
inline constexpr int64_t kExecutableLimit = 128LL << 20;

// Where releases come from and who signs them: settings whose defaults are
// the maker's.
struct Source {
  std::string BaseURL;         // one folder per version below it
  std::string DownloadDomain;  // redirects may go to hosts below it
  std::string PublicKey;       // minisign public key, base64 of "Ed", key id and the Ed25519 key
  int64_t AssetLimit = kAssetLimit;
};
Source DefaultSource();
// The defaults with QUILLMOT_RELEASE_BASE_URL, QUILLMOT_RELEASE_DOWNLOAD_DOMAIN and
// QUILLMOT_RELEASE_PUBLIC_KEY in their place when set.
Source ConfiguredSource();

Result<std::string> DownloadCLI(const Context& ctx, const netclient::Client* client, std::string_view version,
                                std::string_view os, std::string_view arch, const Source& source = DefaultSource());

struct AssetNames {
  std::string Asset;
  std::string Executable;
};
AssetNames cliAsset(std::string_view os, std::string_view arch);
bool releasedVersion(std::string_view version);

Result<> verifyChecksum(std::string_view asset, std::string_view name, std::string_view list);
// The minisign signature file of text, checked with the base64 public key.
Result<> verifySignature(std::string_view text, std::string_view minisig, std::string_view publicKey);
Result<std::string> extractCLI(std::string_view asset, std::string_view name, std::string_view executable);
// The next hop of a download; made counts the requests already sent.
Result<> validateOfficialRedirect(std::string_view next, int made, const Source& source);

}  // namespace qm::releaseasset
