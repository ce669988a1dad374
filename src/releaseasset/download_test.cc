/*
 * Runs the download against a local TLS server holding a small signed release, and calls the
 * parsing and checking functions directly where no server is needed. The release fixture keeps
 * paths and bodies in maps that its handler reads at request time, so a test publishes a good
 * release, changes one thing and then downloads. Most expectations compare exact messages, which
 * shows not just that a call failed but which check stopped it.
 */
#include "releaseasset/download.h"

#include <gtest/gtest.h>

#include "base/ascii.h"
#include "hash/hash.h"
#include "netclient/testutil/fixtures.h"
#include "netclient/tls.h"
#include "releaseasset/signer_test.h"
#include "testing/http_server.h"
#include "testing/result_matchers.h"

namespace qm::releaseasset {
namespace {

using qm::testing::IsOk;
namespace ts = qm::testing;

// A release folder served over TLS on loopback.
struct release {
  // The certificate authority behind both the TLS front and the roots that the client is made to
  // accept.
  netclient::testutil::TestPKI pki;
  testing::Signer signer;
  std::map<std::string, std::string> files;  // path below the base -> body
  std::map<std::string, std::string> redirects;
  // After what it serves, so its threads (one may still be sending to a
  // client that stopped reading) are joined before that goes.
  ts::HTTPTestServer origin;
  // Declared after origin, so it is destroyed first and never forwards to a server that is gone.
  std::unique_ptr<netclient::testutil::TLSFront> front;
  std::unique_ptr<netclient::ScopedTrustedRoots> roots;
  Source src;
  netclient::Client client{netclient::NewTransportWithProxy({}, {})};

  release() {
    // The handler holds this, so a release must stay where it was built. Redirects are looked up
    // before files, which lets a test divert a path that publish has already filled.
    origin.SetHandler([this](const ts::Request& r, ts::ResponseWriter& w) {
      if (auto it = redirects.find(r.path); it != redirects.end()) {
        w.Status(302);
        w.Header("Location", it->second);
        w.Body("");
        return;
      }
      auto it = files.find(r.path);
      if (it == files.end()) {
        // Paths nobody filled answer 404, which is how a missing signature file shows up as a
        // failed GET.
        w.Status(404);
        w.Body("no");
        return;
      }
      w.Body(it->second);
    });
    front = std::make_unique<netclient::testutil::TLSFront>(pki, origin.Port());
    roots = std::make_unique<netclient::ScopedTrustedRoots>(pki.ca_pem);
    // The closing slash is deliberate input for releaseFile, which must drop it for the paths in
    // files to match.
    src.BaseURL = front->URL() + "/rel/";
    // The server's own host is not below this domain, so a redirect test can tell the two accepted
    // kinds of host apart.
    src.DownloadDomain = "example.test";
    src.PublicKey = signer.PublicKey();
  }
  // A release of v2.9.0 for linux/amd64 holding exe, with a signed list.
  void publish(const std::string& exe) {
    // The executable sits two folders deep, so finding it depends on matching the last path
    // element.
    std::string asset = testing::MakeArchive(false, {{"dist/bin/quillmot", exe}});
    files["/rel/v2.9.0/quillmot-linux-amd64.tar.gz"] = asset;
    sums(hash::Sha256Hex(asset) + "  quillmot-linux-amd64.tar.gz\n");
  }
  // Signs whatever list it is given. A wrong list set through here therefore passes the signature
  // check and fails later, in verifyChecksum.
  void sums(const std::string& list) {
    files["/rel/v2.9.0/SHA256SUMS"] = list;
    files["/rel/v2.9.0/SHA256SUMS.minisig"] = signer.Sign(list);
  }
  Result<std::string> download() { return DownloadCLI(Background(), &client, "v2.9.0", "linux", "amd64", src); }
};

TEST(ReleaseDownload, ASignedListedArchiveGivesItsExecutable) {
  release r;
  r.publish("#!/bin/sh\necho hi\n");
  auto got = r.download();
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(*got, "#!/bin/sh\necho hi\n");
  // The archive is fetched before the list and its signature, so the first request is the one for
  // the archive.
  auto reqs = r.origin.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].Header("Accept"), "application/octet-stream");
  EXPECT_EQ(reqs[0].Header("User-Agent"), "quillmot-remote-bootstrap");
}

TEST(ReleaseDownload, BadListsSignaturesAndRedirectsFailBeforeAnyBytesAreTrusted) {
  struct Case {
    std::string name;
    void (*spoil)(release&);
    std::string want;  // prefix of the message
  } cases[] = {
      {"wrong digest", [](release& r) { r.sums(std::string(64, 'a') + "  quillmot-linux-amd64.tar.gz\n"); },
       "SHA-256 mismatch for quillmot-linux-amd64.tar.gz"},
      {"two lines",
       [](release& r) {
         // Both lines carry the correct digest, one of them in the "*" form, so the repetition
         // alone causes the failure.
         std::string d = hash::Sha256Hex(r.files["/rel/v2.9.0/quillmot-linux-amd64.tar.gz"]);
         r.sums(d + "  quillmot-linux-amd64.tar.gz\n" + d + " *quillmot-linux-amd64.tar.gz\n");
       },
       "SHA256SUMS contains duplicate entries for quillmot-linux-amd64.tar.gz"},
      {"no signature", [](release& r) { r.files.erase("/rel/v2.9.0/SHA256SUMS.minisig"); },
       "remote CLI download: download SHA256SUMS.minisig: GET "},
      {"forged list",
       [](release& r) {
         // Here the list is replaced without going through sums, so the old signature stays beside
         // text it does not cover.
         std::string sig = r.files["/rel/v2.9.0/SHA256SUMS.minisig"];
         r.files["/rel/v2.9.0/SHA256SUMS"] = std::string(64, 'b') + "  other\n";
         r.files["/rel/v2.9.0/SHA256SUMS.minisig"] = sig;
       },
       "remote CLI download: signature: SHA256SUMS signature does not verify"},
      {"another key",
       [](release& r) {
         // A new Signer has its own random key id, so the id comparison stops this case before any
         // signature is verified.
         testing::Signer other;
         r.files["/rel/v2.9.0/SHA256SUMS.minisig"] = other.Sign(r.files["/rel/v2.9.0/SHA256SUMS"]);
       },
       "remote CLI download: signature: signed by another key"},
      {"redirect to http",
       [](release& r) { r.redirects["/rel/v2.9.0/quillmot-linux-amd64.tar.gz"] = "http://example.test/x"; },
       "download quillmot-linux-amd64.tar.gz: remote CLI download refused an unsafe redirect"},
      {"redirect to a port",
       [](release& r) { r.redirects["/rel/v2.9.0/quillmot-linux-amd64.tar.gz"] = "https://dl.example.test:8443/x"; },
       "download quillmot-linux-amd64.tar.gz: remote CLI download refused an unsafe redirect"},
      {"redirect to a look-alike",
       [](release& r) { r.redirects["/rel/v2.9.0/quillmot-linux-amd64.tar.gz"] = "https://evilexample.test/x"; },
       "download quillmot-linux-amd64.tar.gz: remote CLI download refused redirect host \"evilexample.test\""},
  };
  // Each case gets a fresh release, so one spoiled file cannot affect the next case.
  for (const auto& c : cases) {
    release r;
    r.publish("exe");
    c.spoil(r);
    auto got = r.download();
    ASSERT_FALSE(got.has_value()) << c.name;
    // rfind from position 0 matches at the start or not at all. A prefix is enough because the
    // failed GET message goes on with the address, whose port belongs to the local server.
    EXPECT_EQ(got.error().Message().rfind(c.want, 0), 0u) << c.name << ": " << got.error().Message();
  }
}

TEST(ReleaseDownload, AnAssetPastItsLimitIsRefusedWithoutReadingItAll) {
  release r;
  r.publish(std::string(4096, 'x'));
  // The limit is measured against the archive as served, not against the executable inside it.
  r.src.AssetLimit = 1024;
  auto got = r.download();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "download quillmot-linux-amd64.tar.gz: asset exceeds 1024-byte limit");
  // Without a declared length the read stops one byte past the limit.
  r.origin.Handle("GET", "/rel/v2.9.0/quillmot-linux-amd64.tar.gz", [](const ts::Request&, ts::ResponseWriter& w) {
    w.StartChunked();
    // Offers 64 chunks of 1024 bytes, 65536 in all, while the client wants at most 1025. The loop
    // ends early once Chunk reports that sending failed.
    for (int i = 0; i < 64; ++i) {
      if (!w.Chunk(std::string(1024, 'y'))) return;
    }
  });
  got = r.download();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "download quillmot-linux-amd64.tar.gz: asset exceeds 1024-byte limit");
}

TEST(ReleaseDownload, InputWordsAndNamesFollowTheReleaseLayout) {
  for (std::string ok : {"v2.9.0", "v2.10.0-rc.1", "v3.0.0-preview.12", " v1.0.0 "}) {
    // Trimmed first, as DownloadCLI does, because releasedVersion itself would refuse " v1.0.0 ".
    EXPECT_TRUE(releasedVersion(std::string(ascii::TrimSpace(ok)))) << ok;
  }
  // Each word breaks one rule: no "v", a leading zero, two numbers instead of three, an unknown
  // suffix word, a suffix without a number, and a letter after the last digit.
  for (std::string bad : {"2.9.0", "v2.09.0", "v2.9", "v2.9.0-beta.1", "v2.9.0-rc", "v2.9.0x"}) {
    EXPECT_FALSE(releasedVersion(bad)) << bad;
  }
  // No server stands behind this client: the arguments are refused before a request is made.
  netclient::Client c(netclient::NewTransportWithProxy({}, {}));
  struct Case {
    std::string version, os, arch, want;
  } cases[] = {
      {"2.9.0", "linux", "amd64", "remote CLI download requires a released version, got \"2.9.0\""},
      {"v2.9.0", "freebsd", "arm", "remote CLI download does not support OS \"freebsd\""},
      {"v2.9.0", "linux", "arm", "remote CLI download does not support architecture \"arm\""},
  };
  // The "freebsd" case has an unsupported architecture as well, so its message also fixes that the
  // system is checked first.
  for (const auto& cs : cases) {
    auto got = DownloadCLI(Background(), &c, cs.version, cs.os, cs.arch);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), cs.want);
  }
  // The words are all valid here, because the client is checked after them.
  auto none = DownloadCLI(Background(), nullptr, "v2.9.0", "linux", "amd64");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "remote CLI download requires an HTTP client");
  EXPECT_EQ(cliAsset("windows", "arm64").Asset, "quillmot-windows-arm64.zip");
  EXPECT_EQ(cliAsset("windows", "arm64").Executable, "quillmot.exe");
  EXPECT_EQ(cliAsset("darwin", "amd64").Asset, "quillmot-darwin-amd64.tar.gz");

  Source s{.BaseURL = "https://releases.example.test/cli", .DownloadDomain = "example.test", .PublicKey = "",
           .AssetLimit = kAssetLimit};
  // Capitals and the closing dot are removed before hosts are compared.
  EXPECT_THAT(validateOfficialRedirect("https://RELEASES.example.test./x", 1, s), IsOk());
  // Nine requests already sent still allow a tenth; with ten sent, the same address is refused.
  EXPECT_THAT(validateOfficialRedirect("https://cdn.example.test/x", 9, s), IsOk());
  EXPECT_EQ(validateOfficialRedirect("https://cdn.example.test/x", 10, s).error().Message(),
            "remote CLI download stopped after 10 redirects");
  EXPECT_EQ(validateOfficialRedirect("https://u@cdn.example.test/x", 1, s).error().Message(),
            "remote CLI download refused an unsafe redirect");
}

TEST(ReleaseDownload, ChecksumListsAndArchivesAreReadStrictly) {
  const std::string asset = "bytes";
  const std::string d = hash::Sha256Hex(asset);
  std::string upper = d;
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_THAT(verifyChecksum(asset, "a.tar.gz", upper + " *a.tar.gz\n"), IsOk());
  // The line with the note has four fields and is skipped, so the second line is the single entry
  // and not a duplicate.
  EXPECT_THAT(verifyChecksum(asset, "a.tar.gz", d + "  a.tar.gz  # note\n" + d + "  a.tar.gz\n"), IsOk());
  EXPECT_EQ(verifyChecksum(asset, "a.tar.gz", d + "  a.tar.gz # note\n").error().Message(),
            "SHA256SUMS has no valid entry for a.tar.gz");
  // The text has the right length of 64, so it gets past the length check and fails on its
  // letters.
  EXPECT_EQ(verifyChecksum(asset, "a.tar.gz", std::string(64, 'z') + "  a.tar.gz\n").error().Message(),
            "SHA256SUMS has an invalid digest for a.tar.gz");

  struct Case {
    bool zip;
    std::vector<testing::ArchiveEntry> entries;
    std::string want;  // the executable, or the error
    bool ok;
  } cases[] = {
      {true, {{"x/quillmot.exe", "win"}}, "win", true},
      {false, {{"./a/../quillmot", "posix"}}, "posix", true},
      {false, {{"quillmot", "/bin/sh", true}}, "quillmot archive entry is not a bounded regular file", false},
      {false, {{"a/quillmot", "1"}, {"b/quillmot", "2"}}, "quillmot archive contains duplicate binaries", false},
      {true, {{"a/quillmot.exe", "1"}, {"quillmot.exe", "2"}}, "quillmot archive contains duplicate binaries", false},
      {false, {{"quillmot-not", "x"}}, "quillmot binary not found in archive", false},
      {true, {{"other.exe", "x"}}, "quillmot archive does not contain the executable", false},
      {false, {{"quillmot", ""}}, "quillmot archive entry is not a bounded regular file", false},
  };
  for (const auto& c : cases) {
    std::string bytes = testing::MakeArchive(c.zip, c.entries);
    // The name's ending selects the reader, so it has to agree with the format MakeArchive used.
    auto got = extractCLI(bytes, c.zip ? "q.zip" : "q.tar.gz", c.zip ? "quillmot.exe" : "quillmot");
    if (c.ok) {
      ASSERT_THAT(got, IsOk()) << c.want;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << c.want;
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
  // Just the failure is checked, since the message here comes from libarchive.
  EXPECT_FALSE(extractCLI("not gzip", "q.tar.gz", "quillmot").has_value());
}

}  // namespace
}  // namespace qm::releaseasset
