/*
 * Turns a chosen manifest asset into a checked file on disk and later decides whether that file
 * can be used again. DownloadManifest drives this: it asks Cache whether the asset is already
 * held, and otherwise downloads the bytes, runs Verify on them and hands them to Save. That order
 * matters, because Save checks the digest but leaves the signature check to its caller. Save
 * writes the JSON record last, and Holds and Verified both start from load, which reads it back.
 * The signature check is process-wide state behind a mutex, so a ScopedVerify affects every
 * thread.
 */
#include "desktop/update/cache.h"

#include "desktop/update/transport.h"

#include <sodium.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "config/storage.h"
#include "fileutil/atomic.h"
#include "fileutil/encoding/encoding.h"
#include "hash/base64.h"
#include "hash/hash.h"
#include "json/decode.h"
#include "json/field_tree.h"
#include "json/record.h"
#include "platform/userdirs.h"
#include "url/url.h"
#include "worktree/worktree.h"

namespace qm::desktop::update {

namespace fs = std::filesystem;

namespace {

constexpr size_t kKeyIDBytes = 8;

std::mutex& verifyMu() {
  static std::mutex mu;
  return mu;
}
// Hold verifyMu while reading or assigning through this reference, since all threads share the one
// function object.
VerifyFunc& verifyFunc() {
  static VerifyFunc f = verifyWith;
  return f;
}

// The local time with seconds and the zone offset, "Z" for UTC.
std::string localRFC3339(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  // Seconds east of UTC. For -12600 the sign becomes '-', the value 12600, and the parts 12600 /
  // 3600 = 3 and 1800 / 60 = 30, giving "-03:30". The sign is split off first so that neither part
  // is formatted as a negative number.
  long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return fmt::format("{}{}{:02}:{:02}", buf, sign, off / 3600, (off % 3600) / 60);
}

// The cached record's one list, for its file and its reader.
struct recordFields {
  // A field added here is both saved and read back. The size is written even when it is 0, while
  // an empty kind or signature path leaves its key out of the file.
  template <class V, class R>
  void operator()(V& v, R& r) const {
    v.String("version", r.Version);
    v.String("channel", r.Channel);
    v.String("platform", r.Platform);
    v.String("path", r.Path);
    v.Int("size", r.Size, json::Omit::kNever, "int64");
    v.String("sha256", r.SHA256);
    v.String("downloadedAt", r.DownloadedAt);
    v.String("artifactKind", r.ArtifactKind, json::kOmitEmpty);
    v.String("signaturePath", r.SignaturePath, json::kOmitEmpty);
  }
};

std::string recordJSON(const record& r) { return json::FieldTree::Of(r, recordFields{}).dump(2) + "\n"; }

bool isSafeFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find_first_of("/\\") != std::string_view::npos) return false;
  // The cache's own record and the signatures beside downloads are not for an asset to replace.
  const std::string lower = ascii::ToLower(name);
  if (lower == kRecordFile || lower.ends_with(".minisig")) return false;
  // A name that safePathComponent would change is refused, not repaired; artifactName then builds
  // a name of its own.
  return worktree::safePathComponent(name) == name;
}

// Appends the lines without their "\n" or "\r\n". Text that ends in a newline yields one more
// empty line, so "a\n" gives "a" and "", and empty text gives a single empty line. Callers must
// therefore tolerate a blank last entry.
void fileLines(std::string_view text, std::vector<std::string>& lines) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

Error sigFailure() { return Errorf("update: signature verification failed"); }

}  // namespace

Result<std::string> CacheDir() {
  std::string root = config::storageRootDir("cache");
  std::string dir;
  // A blank root counts as unset. The fallback is the user's cache folder, then the temporary
  // folder if that one cannot be found.
  if (!ascii::TrimSpace(root).empty()) {
    dir = (fs::path(root) / "updates").string();
  } else {
    std::string base = platform::UserCacheDir().value_or("");
    if (base.empty()) base = fs::temp_directory_path().string();
    dir = (fs::path(base) / "Quillmot" / "updates").string();
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Failf("mkdir {}: {}", dir, ec.message());
  ::chmod(dir.c_str(), 0700);
  return dir;
}

std::string artifactName(const Asset& asset, std::string_view version) {
  // The last segment as sent, decoded: an escaped separator never splits it.
  if (auto u = url::Parse(asset.URL)) {
    std::string escaped = u->EscapedPath();
    std::string_view p = escaped;
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    size_t cut = p.find_last_of('/');
    std::string_view last = cut == std::string_view::npos ? p : p.substr(cut + 1);
    auto name = url::PathUnescape(last);
    // A last segment "a%2Fb" decodes to "a/b", which is refused here because of its slash, so the
    // generated name below is used.
    if (name && isSafeFileName(*name)) return *name;
  }
  std::string v(version);
  for (char& c : v) {
    // These characters would split or break a file name: version "1.2/rc 1" becomes "1.2-rc-1".
    if (c == '/' || c == '\\' || c == ':' || c == ' ') c = '-';
  }
  return fmt::format("Quillmot-{}-{}.update", v, kPlatformKey);
}

Result<> CheckSHA256(std::string_view data, std::string_view want) {
  const std::string got = hash::Sha256Hex(data);
  // An empty expected digest is a mismatch, so an asset without a digest can never pass. Only the
  // expected side is lowercased, which relies on Sha256Hex giving lowercase hex.
  if (want.empty() || ascii::ToLower(want) != got) return Failf("update: sha256 mismatch: got {} want {}", got, want);
  return {};
}

bool fileSHA256Matches(const std::string& path, std::string_view want) {
  if (want.empty()) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  hash::Sha256Hasher h;
  std::string buf(1 << 20, '\0');
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually comes up short and sets the fail state, yet gcount still tells how
    // many bytes arrived, so the hash must be fed before the loop tests the stream. A file of 2.5
    // MiB takes three reads, the third giving 512 KiB.
    h.Update(std::string_view(buf.data(), static_cast<size_t>(in.gcount())));
  }
  // Reaching the end also stops the loop; only bad() tells a real read error from it.
  if (in.bad()) return false;
  return h.SumHex() == ascii::ToLower(want);
}

Result<> verifyWith(std::string_view publicKey, std::string_view data, std::string_view signature) {
  // sodium_init returns 0 the first time, 1 if the library is already set up and -1 on failure.
  // The static keeps the result for all later calls.
  static const bool ready = sodium_init() >= 0;
  if (!ready) return Fail(sigFailure());
  // The key: its last non-empty line, Base64 of "Ed", the key id and 32 key bytes.
  std::vector<std::string> keyLines;
  fileLines(publicKey, keyLines);
  std::string keyLine;
  for (const auto& l : keyLines) {
    if (!ascii::TrimSpace(l).empty()) keyLine = std::string(ascii::TrimSpace(l));
  }
  auto key = hash::Base64Decode(keyLine);
  if (!key) return Fail(Error::WithCause("update: parse public key: " + key.error().Message(), key.error()));
  // That is 2 + 8 + 32 = 42 decoded bytes. A bad key gets its own message, while the signature
  // checks below share one general failure.
  if (key->size() != 2 + kKeyIDBytes + crypto_sign_PUBLICKEYBYTES || key->substr(0, 2) != "Ed") {
    return Failf("update: parse public key: not an Ed25519 minisign key");
  }
  // The size is limited before the text is split and decoded.
  if (signature.size() > static_cast<size_t>(kMaxSignatureBytes)) return Fail(sigFailure());
  std::vector<std::string> lines;
  fileLines(signature, lines);
  // A signature has four lines: untrusted comment, signature, trusted comment, global signature.
  // The size test comes first because the other conditions index into the list; further lines are
  // ignored.
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with("trusted comment: ")) {
    return Fail(sigFailure());
  }
  auto sig = hash::Base64Decode(ascii::TrimSpace(lines[1]));
  auto global = hash::Base64Decode(ascii::TrimSpace(lines[3]));
  if (!sig || !global || sig->size() != 2 + kKeyIDBytes + crypto_sign_BYTES || global->size() != crypto_sign_BYTES) {
    return Fail(sigFailure());
  }
  const std::string alg = sig->substr(0, 2);
  // Bytes 2 to 9 of both values hold the key id. A different id means the signature was made with
  // another key, so no cryptographic check is tried.
  if (sig->compare(2, kKeyIDBytes, *key, 2, kKeyIDBytes) != 0) return Fail(sigFailure());
  const auto* pk = reinterpret_cast<const unsigned char*>(key->data() + 2 + kKeyIDBytes);
  const auto* sigBytes = reinterpret_cast<const unsigned char*>(sig->data() + 2 + kKeyIDBytes);
  // "ED" signs the 64-byte BLAKE2b hash of the data, "Ed" the data itself. The tag picks the
  // message to check; any other tag fails.
  if (alg == "ED") {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr,
                       0);
    if (crypto_sign_verify_detached(sigBytes, digest, sizeof digest, pk) != 0) return Fail(sigFailure());
  } else if (alg == "Ed") {
    if (crypto_sign_verify_detached(sigBytes, reinterpret_cast<const unsigned char*>(data.data()), data.size(), pk) !=
        0) {
      return Fail(sigFailure());
    }
  } else {
    return Fail(sigFailure());
  }
  // The global signature covers the 64 signature bytes followed by the trusted comment without its
  // prefix. This binds the comment to this signature: a comment of 10 characters makes a message
  // of 74 bytes, and changing one of them fails the check.
  std::string signedComment(sig->substr(2 + kKeyIDBytes));
  signedComment += lines[2].substr(std::string_view("trusted comment: ").size());
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signedComment.data()), signedComment.size(),
                                  pk) != 0) {
    return Fail(sigFailure());
  }
  return {};
}

// Replaces the process-wide check until destruction; an empty function leaves the current one in
// force. Nested scopes must end in reverse order, since each puts back what it found.
ScopedVerify::ScopedVerify(VerifyFunc f) {
  std::lock_guard lock(verifyMu());
  prev_ = verifyFunc();
  if (f) verifyFunc() = std::move(f);
}
ScopedVerify::~ScopedVerify() {
  std::lock_guard lock(verifyMu());
  verifyFunc() = std::move(prev_);
}

Result<> Verify(std::string_view publicKey, std::string_view data, std::string_view signature) {
  VerifyFunc f;
  {
    std::lock_guard lock(verifyMu());
    // The function is copied under the lock and called after its release, so checks can run in
    // parallel and a slow one does not block ScopedVerify.
    f = verifyFunc();
  }
  return f(publicKey, data, signature);
}

// A deb is usable only with its signature file still on disk; any other requested kind is answered
// by a tarball record. A failed existence test counts as absent.
bool record::serves(std::string_view kind) const {
  if (NormalizeKind(kind) == "deb") {
    std::error_code ec;
    return NormalizeKind(ArtifactKind) == "deb" && !SignaturePath.empty() && fs::exists(SignaturePath, ec);
  }
  return NormalizeKind(ArtifactKind) == "tarball";
}

Result<record> Cache::load() const {
  QM_ASSIGN_OR_RETURN(std::string text, fileutil::encoding::ReadFileUTF8(fs::path(dir_) / kRecordFile));
  if (text.size() > static_cast<size_t>(kMaxDocumentBytes)) return Failf("update: cached metadata is too large");
  QM_ASSIGN_OR_RETURN(nlohmann::json doc, json::Decode(text));
  QM_ASSIGN_OR_RETURN(json::Record r, json::Record::Root(doc, "record", "update.record"));
  record rec;
  QM_TRY(json::FieldReader(r).Fill(rec, recordFields{}));
  // These four fields are what later lookups depend on. A record lacking one is an error, which
  // Holds turns into a cache miss.
  if (rec.Version.empty() || rec.Platform.empty() || rec.Path.empty() || rec.SHA256.empty()) {
    return Failf("update: cached metadata is incomplete");
  }
  return rec;
}

Result<Artifact> Cache::Save(std::string_view version, std::string_view data, std::string_view rawKind,
                             const Asset& asset, std::string_view signature) const {
  // Precondition: the caller has already passed the data through Verify. Nothing is written unless
  // the digest matches.
  QM_TRY(CheckSHA256(data, asset.SHA256));
  const std::string kind = NormalizeKind(rawKind);
  if (kind == "deb" && signature.empty()) return Failf("update: deb cache requires a signature");
  record rec;
  rec.Version = std::string(version);
  rec.Platform = std::string(kPlatformKey);
  rec.Path = (fs::path(dir_) / artifactName(asset, version)).string();
  rec.Size = static_cast<int64_t>(data.size());
  rec.SHA256 = asset.SHA256;
  rec.DownloadedAt = localRFC3339(std::time(nullptr));
  rec.ArtifactKind = kind;
  QM_TRY(fileutil::AtomicWriteFileStrict(rec.Path, data, 0600));
  // Only a deb keeps its signature on disk. For a tarball the signature is dropped here and
  // SignaturePath stays empty.
  if (kind == "deb") {
    rec.SignaturePath = rec.Path + ".minisig";
    QM_TRY(fileutil::AtomicWriteFileStrict(rec.SignaturePath, signature, 0600));
  }
  // Written last, so a new record never names files that are not yet in place. If an earlier step
  // fails after replacing a file of the same name, the old record's digest no longer fits and
  // Holds reports a miss.
  QM_TRY(fileutil::AtomicWriteFileStrict(fs::path(dir_) / kRecordFile, recordJSON(rec), 0600));
  return Artifact{.Version = rec.Version,
                  .Path = rec.Path,
                  .Size = rec.Size,
                  .SHA256 = rec.SHA256,
                  .ArtifactKind = rec.ArtifactKind,
                  .SignaturePath = rec.SignaturePath};
}

// Compares the record with the manifest's asset first and hashes the file last, since that reads
// all of it. Any error on the way is a plain false, which makes DownloadManifest fetch again.
bool Cache::Holds(std::string_view version, std::string_view kind, const Asset& asset) const {
  auto rec = load();
  if (!rec || !rec->serves(kind)) return false;
  if (rec->Version != version || rec->Platform != kPlatformKey) return false;
  if (ascii::ToLower(rec->SHA256) != ascii::ToLower(asset.SHA256) || rec->Size != asset.Size) return false;
  return fileSHA256Matches(rec->Path, rec->SHA256);
}

Result<std::pair<std::string, Artifact>> Cache::Verified(std::string_view version) const {
  QM_ASSIGN_OR_RETURN(record rec, load());
  if (rec.Platform != kPlatformKey) {
    return Failf("update: cached update is for {}, current platform is {}", rec.Platform, kPlatformKey);
  }
  if (rec.Version != version) {
    return Failf("update: cached version {} does not match requested version {}", rec.Version, version);
  }
  std::ifstream in(rec.Path, std::ios::binary);
  if (!in) return Failf("open {}: {}", rec.Path, std::strerror(errno));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The digest is computed over the bytes held in memory, and those same bytes are returned, so a
  // caller need not reopen the file, which could have changed since.
  QM_TRY(CheckSHA256(data, rec.SHA256));
  const std::string kind = NormalizeKind(rec.ArtifactKind);
  if (kind == "deb") {
    if (rec.SignaturePath.empty()) return Failf("update: cached deb is missing its signature");
    std::error_code ec;
    if (!fs::exists(rec.SignaturePath, ec)) return Failf("update: cached deb signature is missing");
  }
  Artifact a{.Version = rec.Version,
             .Path = rec.Path,
             .Size = rec.Size,
             .SHA256 = rec.SHA256,
             .ArtifactKind = kind,
             .SignaturePath = rec.SignaturePath};
  return std::pair{std::move(data), std::move(a)};
}

Result<Artifact> Updater::DownloadManifest(const Context& ctx, const Manifest& m, const ProgressFunc& progress,
                                           const PhaseFunc& phase) const {
  auto chosen = assetIn(m);
  const std::string kindName = NormalizeKind(opts_.Kind) == "deb" ? "deb" : "tarball";
  if (!chosen) return Failf("update: {} publishes no {} artifact for {}", m.Version, kindName, kPlatformKey);
  const auto& [asset, kind] = *chosen;
  Cache cache(opts_.CacheDir);
  if (cache.Holds(m.Version, kind, asset)) {
    // The file is read and hashed again here. If it changed or vanished since Holds, the failure
    // is dropped and a fresh download follows.
    if (auto hit = cache.Verified(m.Version)) {
      if (phase) phase("downloaded");
      return hit->second;
    }
  }
  Transport t{.HTTP = opts_.HTTP,
              .Fallback = opts_.Fallback,
              .UserAgent = opts_.UserAgent,
              .AttemptTimeout = opts_.AttemptTimeout};
  if (phase) phase("downloading");
  QM_ASSIGN_OR_RETURN(std::string data, t.Download(ctx, asset.URL, asset.Size, progress));
  if (phase) phase("verifying");
  QM_ASSIGN_OR_RETURN(std::string sig, t.Fetch(ctx, asset.Sig, kMaxSignatureBytes));
  // Must stay before Save, which does not check the signature itself. On failure nothing from this
  // download reaches the cache.
  QM_TRY(Verify(opts_.PublicKey, data, sig));
  QM_ASSIGN_OR_RETURN(Artifact a, cache.Save(m.Version, data, kind, asset, sig));
  if (phase) phase("downloaded");
  return a;
}

}  // namespace qm::desktop::update
