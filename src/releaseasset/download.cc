/*
 * Fetches one release archive for a given system, proves where it came from and returns the
 * executable inside it, all in strings. DownloadCLI refuses bad arguments before it sends a
 * request, then gets the archive, the checksum list and the list's signature through fetchBounded.
 * That function follows redirects itself, so that validateOfficialRedirect sees each target before
 * it is asked. Then comes a chain in fixed order: the public key vouches for the list, the list
 * vouches for the archive, and after that extractFrom opens the archive. An error at one step ends
 * the call, and no state survives it.
 */
#include "releaseasset/download.h"

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>

#include <memory>
#include <vector>

#include <fmt/format.h>

#include "base/ascii.h"
#include "hash/base64.h"
#include "hash/hash.h"
#include "netclient/urlutil.h"
#include "path/path.h"
#include "platform/env.h"
#include "text/quote.h"
#include "text/strings.h"
#include "url/url.h"

namespace qm::releaseasset {

namespace {

// The first request counts too. Ten requests may go out, and if the tenth is answered with a
// redirect, validateOfficialRedirect gets made = 10 and refuses it.
constexpr int kMostRequests = 10;
constexpr const char* kUserAgent = "quillmot-remote-bootstrap";

// "0" passes but "09" does not, so a number has one spelling and one release folder. The digits
// are never converted, so a long run cannot overflow.
bool number(std::string_view s) {
  if (s.empty()) return false;
  if (s.size() > 1 && s.front() == '0') return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "M.m.p" of plain numbers.
bool triple(std::string_view s) {
  for (int i = 0; i < 3; ++i) {
    size_t dot = s.find('.');
    if (i < 2 && dot == std::string_view::npos) return false;
    if (!number(i < 2 ? s.substr(0, dot) : s)) return false;
    if (i < 2) s.remove_prefix(dot + 1);
  }
  return true;
}


// Trailing slashes go first, so a base ending in "/rel/" and one ending in "/rel" both give
// "/rel/v2.9.0/SHA256SUMS". The file name is joined unescaped: callers pass fixed names or ones
// cliAsset built from checked words.
std::string releaseFile(const Source& src, std::string_view version, std::string_view file) {
  std::string base = src.BaseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/" + url::PathEscape(version) + "/" + std::string(file);
}

// Returns the whole body or an error, never a part. The limit applies to the body of the final 200
// answer.
Result<std::string> fetchBounded(const Context& ctx, netclient::RoundTripper& rt, const Source& src,
                                 const std::string& address, int64_t limit) {
  std::string at = address;
  for (int made = 0;; ++made) {
    netclient::Request req;
    req.method = "GET";
    req.url = at;
    req.header.Set("Accept", "application/octet-stream");
    req.header.Set("User-Agent", kUserAgent);
    QM_ASSIGN_OR_RETURN(netclient::Response resp, rt.RoundTrip(ctx, req));
    // Declared inside the loop, so a hop's body is closed before the next request and on each
    // early return.
    struct closer {
      std::shared_ptr<netclient::Body> b;
      ~closer() {
        if (b) b->Close();
      }
    } close{resp.body};
    const int code = resp.status_code;
    if (code == 301 || code == 302 || code == 303 || code == 307 || code == 308) {
      std::string loc = resp.header.Get("Location");
      QM_ASSIGN_OR_RETURN(url::URL base, url::Parse(at));
      QM_ASSIGN_OR_RETURN(url::URL next, netclient::ResolveReference(base, loc));
      // A relative Location is resolved against the address just asked, not the first one. The
      // check runs on the resolved text, which is also what the next round requests.
      std::string nextText = next.String();
      QM_TRY(validateOfficialRedirect(nextText, made + 1, src));
      at = nextText;
      continue;
    }
    if (code != 200) return Failf("GET {}: {}", at, resp.status.empty() ? std::to_string(code) : resp.status);
    // A declared length over the limit is refused before any of the body is read.
    if (resp.content_length > limit) return Failf("asset exceeds {}-byte limit", limit);
    // One byte more than allowed is requested, because a read capped at the limit could not tell a
    // body of exactly 1024 bytes from a longer one when the limit is 1024.
    QM_ASSIGN_OR_RETURN(std::string body, netclient::ReadAll(*resp.body, limit + 1));
    if (static_cast<int64_t>(body.size()) > limit) return Failf("asset exceeds {}-byte limit", limit);
    return body;
  }
}

struct archiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

// Entries match by last path element, so "./a/../quillmot" and "dist/bin/quillmot" both count as
// "quillmot". The result is used for comparison and never as a place to write. A missing name
// becomes empty and matches neither executable name.
std::string cleanBase(const char* name) {
  if (!name) return "";
  std::string cleaned = path::Clean(name, path::PathStyle::Posix);
  return path::Base(cleaned, path::PathStyle::Posix);
}

// Walks the archive to its end even after a match, since a second match must fail the call instead
// of leaving the choice to entry order. Just the format the asset name promises is enabled.
Result<std::string> extractFrom(std::string_view assetBytes, bool zip, std::string_view executable) {
  std::unique_ptr<archive, archiveCloser> a(archive_read_new());
  if (zip) {
    archive_read_support_format_zip(a.get());
  } else {
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
  }
  if (archive_read_open_memory(a.get(), assetBytes.data(), assetBytes.size()) != ARCHIVE_OK) {
    return Failf("{}", archive_error_string(a.get()) ? archive_error_string(a.get()) : "cannot open archive");
  }
  std::string found;
  bool have = false;
  archive_entry* e = nullptr;
  while (true) {
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    // A warning still leaves a usable header, so the walk goes on. Other results end it.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      return Failf("{}", archive_error_string(a.get()) ? archive_error_string(a.get()) : "archive read failed");
    }
    if (cleanBase(archive_entry_pathname(e)) != executable) continue;
    const bool regular = archive_entry_filetype(e) == AE_IFREG;
    // An entry that declares no size becomes -1 and is refused along with empty ones. This upper
    // bound also has to come before the reserve below, which allocates what the header asks for.
    const int64_t size = archive_entry_size_is_set(e) ? archive_entry_size(e) : -1;
    if (!regular || size <= 0 || size > kExecutableLimit) {
      return Failf("quillmot archive entry is not a bounded regular file");
    }
    if (have) return Failf("quillmot archive contains duplicate binaries");
    have = true;
    std::string data;
    data.reserve(static_cast<size_t>(size));
    char buf[64 * 1024];
    while (true) {
      la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
      if (n < 0) return Failf("{}", archive_error_string(a.get()) ? archive_error_string(a.get()) : "read failed");
      if (n == 0) break;
      data.append(buf, static_cast<size_t>(n));
      // The bytes are counted again as they arrive, because the header's size is just a claim. At
      // most one 64 KiB buffer is held beyond the limit.
      if (static_cast<int64_t>(data.size()) > kExecutableLimit) {
        return Failf("quillmot archive entry exceeds the size limit");
      }
    }
    // A tar entry must yield exactly the length its header gave. Zip entries are not compared.
    if (!zip && static_cast<int64_t>(data.size()) != size) return Failf("quillmot archive entry size mismatch");
    found = std::move(data);
  }
  if (!have) {
    return zip ? Failf("quillmot archive does not contain the executable") : Failf("quillmot binary not found in archive");
  }
  return found;
}

}  // namespace

Source DefaultSource() {
  return Source{
      .BaseURL = "https://releases.quillmot.dev/cli",
      .DownloadDomain = "quillmot.dev",
      .PublicKey = "RWRdj7OA3/1JHvpXqskavbb3+mwrf1QZT1PrVcwrB5l6q2QZ7pU1zkcp",
      .AssetLimit = kAssetLimit,
  };
}

Source ConfiguredSource() {
  // A variable that is unset or blank keeps the default. AssetLimit has no variable.
  Source s = DefaultSource();
  auto set = [](std::string& field, const char* name) {
    std::string v(ascii::TrimSpace(platform::Getenv(name)));
    if (!v.empty()) field = v;
  };
  set(s.BaseURL, "QUILLMOT_RELEASE_BASE_URL");
  set(s.DownloadDomain, "QUILLMOT_RELEASE_DOWNLOAD_DOMAIN");
  set(s.PublicKey, "QUILLMOT_RELEASE_PUBLIC_KEY");
  return s;
}

// "v2.10.0-rc.1" splits at the first dash into "2.10.0" and "rc.1"; "v2.9.0-rc" fails because its
// suffix has no dot. Spaces are not trimmed here, so callers do that first.
bool releasedVersion(std::string_view v) {
  if (v.empty() || v.front() != 'v') return false;
  v.remove_prefix(1);
  size_t dash = v.find('-');
  if (!triple(v.substr(0, dash))) return false;
  if (dash == std::string_view::npos) return true;
  std::string_view pre = v.substr(dash + 1);
  size_t dot = pre.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view word = pre.substr(0, dot);
  return (word == "preview" || word == "rc") && number(pre.substr(dot + 1));
}

// The ending matters beyond the name: extractCLI chooses the archive format by ".zip".
AssetNames cliAsset(std::string_view os, std::string_view arch) {
  if (os == "windows") return {fmt::format("quillmot-{}-{}.zip", os, arch), "quillmot.exe"};
  return {fmt::format("quillmot-{}-{}.tar.gz", os, arch), "quillmot"};
}

Result<> verifyChecksum(std::string_view asset, std::string_view name, std::string_view list) {
  std::string expected;
  bool have = false;
  size_t i = 0;
  while (i < list.size()) {
    size_t nl = list.find('\n', i);
    std::string_view line = list.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i);
    i = nl == std::string_view::npos ? list.size() : nl + 1;
    auto f = text::Fields(line);
    // Lines without exactly two fields are passed over, not reported, so a digest line with a
    // trailing note does not count as an entry.
    if (f.size() != 2) continue;
    std::string_view file = f[1];
    // Checksum tools put "*" before the name for binary mode; it is not part of the name.
    if (!file.empty() && file.front() == '*') file.remove_prefix(1);
    if (file != name) continue;
    // A repeated name fails even when both digests agree.
    if (have) return Failf("SHA256SUMS contains duplicate entries for {}", name);
    have = true;
    // Lowercased to match the form Sha256Hex returns, so a list in capitals works too.
    expected = ascii::ToLower(f[0]);
  }
  if (!have || expected.size() != 64) return Failf("SHA256SUMS has no valid entry for {}", name);
  if (expected.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return Failf("SHA256SUMS has an invalid digest for {}", name);
  }
  if (hash::Sha256Hex(asset) != expected) return Failf("SHA-256 mismatch for {}", name);
  return Ok();
}

Result<> verifySignature(std::string_view text, std::string_view minisig, std::string_view publicKey) {
  if (sodium_init() < 0) return Failf("signature: crypto library unavailable");
  auto key = hash::Base64Decode(ascii::TrimSpace(publicKey));
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of Ed25519 key.
  if (!key || key->size() != 42 || key->substr(0, 2) != "Ed") return Failf("signature: the release key is not a minisign key");
  std::vector<std::string_view> lines;
  size_t i = 0;
  while (i < minisig.size() && lines.size() < 4) {
    size_t nl = minisig.find('\n', i);
    std::string_view line = minisig.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i);
    // The third line is signed content, so a carriage return left on it would make the comment's
    // signature fail.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    i = nl == std::string_view::npos ? minisig.size() : nl + 1;
  }
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with("trusted comment: ")) {
    return Failf("signature: malformed signature file");
  }
  auto sig = hash::Base64Decode(ascii::TrimSpace(lines[1]));
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature.
  if (!sig || sig->size() != 74) return Failf("signature: malformed signature file");
  const std::string alg = sig->substr(0, 2);
  if (alg != "Ed" && alg != "ED") return Failf("signature: unknown signature algorithm");
  // The id merely gives a clearer error for the wrong key; the proof is the verification below.
  if (sig->substr(2, 8) != key->substr(2, 8)) return Failf("signature: signed by another key");
  const auto* pk = reinterpret_cast<const unsigned char*>(key->data() + 10);
  const auto* s = reinterpret_cast<const unsigned char*>(sig->data() + 10);
  std::string signedText(text);
  // "ED" signs the 64-byte BLAKE2b hash of the text, "Ed" the text itself.
  if (alg == "ED") {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(text.data()), text.size(), nullptr,
                       0);
    signedText.assign(reinterpret_cast<const char*>(digest), sizeof digest);
  }
  if (crypto_sign_verify_detached(s, reinterpret_cast<const unsigned char*>(signedText.data()), signedText.size(),
                                  pk) != 0) {
    return Failf("signature: SHA256SUMS signature does not verify");
  }
  auto global = hash::Base64Decode(ascii::TrimSpace(lines[3]));
  std::string comment(lines[2].substr(std::string_view("trusted comment: ").size()));
  // The second signature covers the first one's 64 raw bytes followed by the comment without its
  // prefix, which ties the comment to this signature.
  std::string both = sig->substr(10, 64) + comment;
  if (!global || global->size() != 64 ||
      crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(both.data()), both.size(), pk) != 0) {
    return Failf("signature: trusted comment does not verify");
  }
  return Ok();
}

Result<std::string> extractCLI(std::string_view asset, std::string_view name, std::string_view executable) {
  return extractFrom(asset, name.ends_with(".zip"), executable);
}

Result<> validateOfficialRedirect(std::string_view next, int made, const Source& source) {
  if (made >= kMostRequests) return Failf("remote CLI download stopped after 10 redirects");
  auto u = url::Parse(next);
  // Any explicit port is refused, as are user names in the address.
  if (!u || !ascii::EqualFold(u->scheme, "https") || u->user.has_value() || !u->Port().empty()) {
    return Failf("remote CLI download refused an unsafe redirect");
  }
  std::string host = u->Hostname();
  std::string h = host;
  if (!h.empty() && h.back() == '.') h.pop_back();
  h = ascii::ToLower(h);
  const std::string release = ascii::ToLower(url::HostOf(source.BaseURL));
  const std::string domain = ascii::ToLower(source.DownloadDomain);
  // The added dot makes "cdn.example.test" pass for "example.test" while "evilexample.test" fails.
  // With an empty domain just the release host remains.
  if (h == release || (!domain.empty() && h.ends_with("." + domain))) return Ok();
  return Failf("remote CLI download refused redirect host {}", text::Quote(host));
}

Result<std::string> DownloadCLI(const Context& ctx, const netclient::Client* client, std::string_view versionIn,
                                std::string_view os, std::string_view arch, const Source& source) {
  std::string_view version = ascii::TrimSpace(versionIn);
  if (!releasedVersion(version)) {
    return Failf("remote CLI download requires a released version, got {}", text::Quote(versionIn));
  }
  if (os != "linux" && os != "darwin" && os != "windows") {
    return Failf("remote CLI download does not support OS {}", text::Quote(os));
  }
  if (arch != "amd64" && arch != "arm64") {
    return Failf("remote CLI download does not support architecture {}", text::Quote(arch));
  }
  if (!client || !client->Transport()) return Failf("remote CLI download requires an HTTP client");
  const AssetNames names = cliAsset(os, arch);
  netclient::RoundTripper& rt = *client->Transport();
  auto asset = fetchBounded(ctx, rt, source, releaseFile(source, version, names.Asset), source.AssetLimit);
  if (!asset) return Fail(Wrap(asset.error(), "download {}", names.Asset));
  auto sums = fetchBounded(ctx, rt, source, releaseFile(source, version, "SHA256SUMS"), kSumsLimit);
  if (!sums) return Fail(Wrap(sums.error(), "download SHA256SUMS"));
  // No digest of the list is trusted before its signature is.
  auto sig = fetchBounded(ctx, rt, source, releaseFile(source, version, "SHA256SUMS.minisig"), 4096);
  if (!sig) return Fail(Wrap(sig.error(), "remote CLI download: download SHA256SUMS.minisig"));
  if (auto ok = verifySignature(*sums, *sig, source.PublicKey); !ok) {
    return Fail(Wrap(ok.error(), "remote CLI download"));
  }
  // Must follow verifySignature, since the digest is worth no more than the list it stands in.
  QM_TRY(verifyChecksum(*asset, names.Asset, *sums));
  auto exe = extractCLI(*asset, names.Asset, names.Executable);
  if (!exe) return Fail(Wrap(exe.error(), "extract {}", names.Asset));
  return exe;
}

}  // namespace qm::releaseasset
