/*
 * Exercises the update code against a local HTTP server: version comparison and offers, catalog
 * lookups, bounded and resumable transfers, signature checks, the cache on disk and the installer
 * start. Transport tests that retry replace the wait between attempts, so they run without delay
 * and can compare the waits asked for. The Download fixture joins the parts: it serves a file with
 * its signature, describes both in a manifest and lets an updater fetch, verify and save them in a
 * temporary directory. Tests that sign need the minisign program, and the installer test starts a
 * shell script in place of a real installer.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "desktop/update/cache.h"
#include "desktop/update/catalog.h"
#include "desktop/update/install.h"
#include "desktop/update/testkey_test.h"
#include "desktop/update/transport.h"
#include "hash/hash.h"
#include "netclient/errors.h"
#include "testing/http_server.h"
#include "testing/result_matchers.h"
#include "testing/temp_dir.h"

namespace qm::desktop::update {
namespace {

namespace fs = std::filesystem;
using qm::testing::HasMessage;
using qm::testing::HTTPTestServer;
using qm::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string upper(std::string s) {
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, and a plain char may be negative.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

ClientPtr loopbackClient() {
  auto c = netclient::NewHTTPClient(std::chrono::seconds(5), std::chrono::seconds(5), std::chrono::seconds(5),
                                    Duration(0), false, netclient::ProxySpec{.mode = "off"});
  // A client that could not be built becomes null, and a Transport without a fallback then goes on
  // to the default client.
  return c ? ClientPtr(*c) : nullptr;
}

// Records the waits between attempts instead of sleeping.
struct recordedWaits {
  // Guards the list only while waits are added; the tests read it without the lock once the
  // transfer has returned.
  std::mutex mu;
  std::vector<Duration> waits;
  // Declared last so that it is destroyed first: the former wait is back in place before the list
  // and mutex it uses are gone. On a live context Err is empty, which lets Retry go on at once.
  ScopedRetryWait seam{[this](const Context& ctx, Duration d) -> Error {
    std::lock_guard lock(mu);
    waits.push_back(d);
    return ctx.Err();
  }};
};

// The expected number is the sign of the comparison. Parts compare as numbers, so 10 is above 9 in
// a pre-release suffix too, a missing third part equals 0, and a pre-release sorts below its
// release.
TEST(Versions, CompareAndMatchTable) {
  struct Case {
    const char* a;
    const char* b;
    int cmp;
  } cases[] = {
      {"v1.10.0", "v1.9.9", 1},      {"1.2", "v1.2.0", 0},
      {"v2.0.0-beta", "v2.0.0", -1}, {"v2.0.0-beta.10", "v2.0.0-beta.9", -1},
      {" v2.9.0 ", "2.9.0", 0},      {"v3.0.0", "v2.9.0", 1},
      {"v2.9.x", "v2.9.y", -1},      {"v+2.9", "v2.9", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(CompareVersions(c.a, c.b), c.cmp) << c.a << " vs " << c.b;
  EXPECT_TRUE(SameVersion("v2.9.0", " 2.9.0 "));
  // Letter case in the suffix does not matter, but the next line shows that a capital V is not
  // taken as the version prefix.
  EXPECT_TRUE(SameVersion("v2.9.0-RC1", "2.9.0-rc1"));
  EXPECT_FALSE(SameVersion("V2.9.0", "2.9.0"));
  EXPECT_EQ(NormalizeKind(" DEB "), "deb");
  EXPECT_EQ(NormalizeKind(""), "tarball");
  // A kind that is not recognised comes back untouched, blanks and capitals included, while the
  // empty kind above becomes "tarball".
  EXPECT_EQ(NormalizeKind(" Zip "), " Zip ");
}

// The running version is v2.9.0 in each row. A pin to that same version keeps Newer true but
// withholds the suggestion; a pin to v2.8.0 is stale and withholds nothing, and it is stale even
// when no latest version is known.
TEST(Versions, OfferTable) {
  struct Case {
    const char* latest;
    const char* pinned;
    bool newer, suggest, pinIsCurrent, stale;
  } cases[] = {
      {"v3.0.0", "", true, true, false, false},      {"v3.0.0", "2.9.0", true, false, true, false},
      {"v3.0.0", "v2.8.0", true, true, false, true}, {"", "v2.8.0", false, false, false, true},
      {"", "", false, false, false, false},
  };
  for (const auto& c : cases) {
    Offer o = OfferFor("v2.9.0", c.latest, c.pinned);
    EXPECT_EQ(o.Newer, c.newer) << c.latest << "/" << c.pinned;
    EXPECT_EQ(o.Suggest, c.suggest) << c.latest << "/" << c.pinned;
    EXPECT_EQ(o.PinIsCurrent, c.pinIsCurrent) << c.latest << "/" << c.pinned;
    EXPECT_EQ(o.StalePin, c.stale) << c.latest << "/" << c.pinned;
  }
}

class Catalog : public ::testing::Test {
 protected:
  // Entries are pasted in as raw JSON text, so the caller supplies the commas between them.
  std::string indexWith(const std::string& entries) {
    return R"({"schemaVersion":1,"updatedAt":"2026-12-01","versions":[)" + entries + "]}";
  }
  std::string entry(const std::string& v, const std::string& manifest) {
    return nlohmann::json({{"version", v}, {"tag", v}, {"publishedAt", "2026-12-01"}, {"manifest", manifest}}).dump();
  }
  // Each call builds a new updater aimed at the fixture's index path, with the pin as the one
  // thing a test varies.
  Updater updater(std::string pinned = "") {
    return Updater(Options{.Current = "v2.9.0",
                           .Pinned = std::move(pinned),
                           .IndexURL = server_.URL() + "/kestry/versions.json",
                           .HTTP = loopbackClient()});
  }
  HTTPTestServer server_;
};

TEST_F(Catalog, CheckFindsTheLatestAndDropsBlankEntries) {
  const std::string m = server_.URL() + "/m.json";
  // Five entries go in and three should remain: the blank version and the blank manifest address
  // are dropped. The latter is v9.0.0, which would win as the latest if it were kept.
  server_.Handle("GET", "/kestry/versions.json",
                 qm::testing::Response::JSON(200, indexWith(entry("v2.9.0", m) + "," + entry("v3.0.0", m) + "," +
                                                            entry("v3.0.0", m + "?second") + "," + entry(" ", m) + "," +
                                                            entry("v9.0.0", " "))));
  auto [st, err] = updater("v2.8.0").Check(Background());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(st.Latest, "v3.0.0");
  EXPECT_TRUE(st.Newer);
  EXPECT_TRUE(st.Suggest);
  // The pin is v2.8.0 while v2.9.0 is running, so it counts as stale and does not hold back the
  // suggestion of v3.0.0.
  EXPECT_TRUE(st.StalePin);
  ASSERT_EQ(st.Versions.size(), 3u);
  EXPECT_EQ(st.Versions[1].Manifest, m);  // of equal highest versions the first stays
  // The index requests carry no User-Agent of ours.
  EXPECT_THAT(server_.Requests().front().Header("User-Agent"), ::testing::Not(HasSubstr("Quillmot")));
}

// Each catalog entry leads to a manifest that fails in its own way, and v4.0.0 has no entry at
// all. No handler is set for gone.json, which gives the 404.
TEST_F(Catalog, FailuresTable) {
  const std::string base = server_.URL();
  server_.Handle(
      "GET", "/kestry/versions.json",
      qm::testing::Response::JSON(
          200, indexWith(entry("v3.0.0", base + "/other.json") + "," + entry("v3.1.0", base + "/huge.json") + "," +
                         entry("v3.2.0", base + "/gone.json") + "," + entry("v3.3.0", base + "/bare.json"))));
  // The catalog lists this address under v3.0.0 while the document names v2.0.0. The case asks for
  // "3.0.0", so the lookup must match without the prefix and the message must keep the spelling of
  // the request.
  server_.Handle("GET", "/other.json", qm::testing::Response::JSON(200, R"({"version":"v2.0.0"})"));
  // The notes alone take 1048576 bytes, so the document as a whole is longer than 1 MiB; the
  // expected failure is one of parsing, not of size.
  server_.Handle(
      "GET", "/huge.json",
      qm::testing::Response::JSON(200, R"({"version":"v3.1.0","notes":")" + std::string(1 << 20, 'x') + "\"}"));
  server_.Handle("GET", "/bare.json", qm::testing::Response::JSON(200, R"({"version":"  "})"));
  struct Case {
    const char* version;
    std::string want;
  } cases[] = {
      {"v4.0.0", "update: v4.0.0 is not in the published catalog"},
      {"3.0.0", "update: 3.0.0 resolves to a manifest for v2.0.0"},
      {"v3.1.0", "update: parse " + base + "/huge.json: "},
      {"v3.2.0", "update: " + base + "/gone.json: 404 Not Found"},
      {"v3.3.0", "update: " + base + "/bare.json carries no version"},
  };
  for (const auto& c : cases) {
    auto m = updater().ManifestFor(Background(), c.version);
    ASSERT_FALSE(m) << c.version;
    // Only the start is compared, because the parser's own wording follows the address in the
    // huge.json case.
    EXPECT_THAT(m.error().Message(), StartsWith(c.want)) << c.version;
  }
  EXPECT_THAT(FetchIndex(Background(), loopbackClient(), "  "), HasMessage("update: no catalog URL"));
  EXPECT_THAT(ParseManifest(R"({"version":1})"), ::testing::Not(IsOk()));
  // The brackets balance, so this is well-formed JSON 64 levels deep, yet it must be refused as an
  // index.
  EXPECT_FALSE(ParseIndex(std::string(64, '[') + std::string(64, ']')));
}

TEST(Transport, ADropResumesWithARangeAndAForeignRangeEndsTheDownload) {
  // Exactly 160 read chunks of 64 KiB, the part the server sends before it drops the connection.
  constexpr int64_t kHeld = 10485760;
  const std::string file = [] {
    std::string s(kHeld + 5000, '\0');
    // The pattern repeats after 256 bytes, so a misplaced piece shows in the comparison unless it
    // is off by a multiple of 256.
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 7 + 3);
    return s;
  }();
  HTTPTestServer server;
  std::atomic<int> mode{0};  // 0: resume at the held length, 1: resume elsewhere, 2: answer 200 again
  server.Handle("GET", "/asset", [&](const qm::testing::Request& req, qm::testing::ResponseWriter& w) {
    const std::string range = req.Header("Range");
    // No Range header means a first attempt. The full length is declared but only the first
    // 10485760 bytes are sent before the close, so the client sees a broken body and keeps what it
    // has.
    if (range.empty()) {
      w.Status(200);
      w.Header("Content-Length", std::to_string(file.size()));
      w.Write(std::string_view(file).substr(0, kHeld));
      w.Close();
      return;
    }
    if (mode == 2) {
      w.Status(200);
      w.Body(file);
      return;
    }
    // Mode 1 offers a range from 4096 although the client asked for 10485760; the header and the
    // body agree with each other, so only the check of the start can catch it.
    const int64_t from = mode == 0 ? kHeld : 4096;
    w.Status(206);
    w.Header("Content-Range", fmt::format("bytes {}-{}/{}", from, file.size() - 1, file.size()));
    w.Body(std::string_view(file).substr(from));
  });
  recordedWaits waits;
  // No fallback is set, so the first and the resumed attempt go through the same client.
  Transport t{.HTTP = loopbackClient()};
  std::vector<std::pair<int64_t, int64_t>> progress;
  auto got = t.Download(Background(), server.URL() + "/asset", static_cast<int64_t>(file.size()),
                        [&](int64_t r, int64_t total) {
                          progress.push_back({r, total});
                        });
  ASSERT_THAT(got, IsOk());
  EXPECT_TRUE(*got == file);
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The resume asks for the bytes from the held length onward, which proves that the first
  // attempt's buffer survived its failure.
  EXPECT_EQ(reqs[1].Header("Range"), "bytes=10485760-");
  ASSERT_FALSE(progress.empty());
  // The last report gives the whole size, 10490760 of 10490760, because the resumed attempt counts
  // on from the held bytes and does not restart at zero.
  EXPECT_EQ(progress.back(), std::make_pair(static_cast<int64_t>(file.size()), static_cast<int64_t>(file.size())));

  mode = 2;  // a 200 on the resume starts over
  ASSERT_THAT(t.Download(Background(), server.URL() + "/asset", static_cast<int64_t>(file.size()), nullptr), IsOk());

  mode = 1;
  auto foreign = t.Download(Background(), server.URL() + "/asset", static_cast<int64_t>(file.size()), nullptr);
  ASSERT_FALSE(foreign);
  EXPECT_THAT(foreign.error().Message(), HasSubstr(": 206 resumed at bytes 4096-"));
  // Three downloads made two requests each. A 206 status error is not transient, so the last of
  // them stops after its second request.
  EXPECT_EQ(server.Requests().size(), 6u);  // no third attempt after the foreign range
}

TEST(Transport, RetriesTransientStatusesWithGrowingWaits) {
  HTTPTestServer server;
  server.Handle("GET", "/busy", qm::testing::Response::Text(503, "busy"));
  server.Handle("GET", "/missing", qm::testing::Response::Text(404, "no"));
  // Longer than the 65536 bytes allowed for a signature, and declared as such, so the fetch can
  // refuse it from the header.
  server.Handle("GET", "/big.minisig", qm::testing::Response::Text(200, std::string(70000, 's')));
  recordedWaits waits;
  Transport t{.HTTP = loopbackClient(), .UserAgent = "Quillmot-Kestry/v2.9.0 (windows/amd64)"};
  // An expected size of 0 means the size is not known beforehand, which skips the comparisons with
  // it.
  auto busy = t.Download(Background(), server.URL() + "/busy", 0, nullptr);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Message(), "GET " + server.URL() + "/busy: 503 Service Unavailable");
  ASSERT_NE(As<StatusError>(busy.error()), nullptr);
  // The wait is 500 ms times the attempt number: 500 after the first, 1000 after the second, and
  // none after the third, whose error is returned.
  EXPECT_EQ(waits.waits, (std::vector<Duration>{std::chrono::milliseconds(500), std::chrono::milliseconds(1000)}));
  EXPECT_EQ(server.Requests().size(), 3u);
  EXPECT_EQ(server.Requests().front().Header("User-Agent"), "Quillmot-Kestry/v2.9.0 (windows/amd64)");

  // The recorder adds to its list across calls, so it is emptied before checking that a 404 causes
  // no wait.
  waits.waits.clear();
  EXPECT_FALSE(t.Download(Background(), server.URL() + "/missing", 0, nullptr));
  EXPECT_TRUE(waits.waits.empty());

  auto big = t.Fetch(Background(), server.URL() + "/big.minisig", kMaxSignatureBytes);
  ASSERT_FALSE(big);
  // The sentinel is attached as the cause, so Is finds it although the message also carries the
  // address and both sizes.
  EXPECT_TRUE(Is(big.error(), kErrResponseTooLarge));
  EXPECT_THAT(big.error().Message(), HasSubstr("declared 70000 bytes, maximum is 65536"));
  EXPECT_TRUE(waits.waits.empty());
  // The limit is checked before a request is made, so the missing handler for this path plays no
  // part; the same goes for the size check below.
  EXPECT_THAT(t.Fetch(Background(), server.URL() + "/x", 0), HasMessage("update: invalid response size limit 0"));
  EXPECT_THAT(t.Download(Background(), server.URL() + "/x", kMaxAssetBytes + 1, nullptr),
              HasMessage("update: invalid expected asset size 1073741825"));

  // A cancelled wait ends the download with the context's error.
  auto [ctx, cancel] = WithCancel(Background());
  // Replaces the recorder for the rest of the test. The context is cancelled during the first
  // wait, so Retry returns the cancellation and not the 503 that led to the wait. It ends before
  // the recorder does, as nested replacements must.
  ScopedRetryWait cancelling([&](const Context& c, Duration) -> Error {
    cancel();
    return c.Err();
  });
  auto cut = t.Download(ctx, server.URL() + "/busy", 0, nullptr);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(Is(cut.error(), kCanceled));
}

TEST(Transport, LaterAttemptsUseTheFallbackAndHugeDeclarationsFailEarly) {
  HTTPTestServer server;
  server.Handle("GET", "/asset", qm::testing::Response::Text(200, "payload"));
  // One byte over 1 GiB is declared and no body is written, so the expected message can come only
  // from the declared length.
  server.Handle("GET", "/huge", [](const qm::testing::Request&, qm::testing::ResponseWriter& w) {
    w.Status(200);
    w.Header("Content-Length", "1073741825");
    w.Flush();
    w.Close();
  });
  recordedWaits waits;
  // The first client cannot connect anywhere; the second is the loopback one.
  struct unreachable final : netclient::RoundTripper {
    Result<netclient::Response> RoundTrip(const Context&, const netclient::Request&) override {
      return Fail(netclient::MakeNetError(netclient::NetErrorKind::kOther, "dial tcp: connection refused"));
    }
  };
  // Attempt 1 uses the unreachable client and attempt 2 the fallback, which succeeds; that is why
  // a single wait is recorded.
  Transport t{.HTTP = std::make_shared<const netclient::Client>(std::make_shared<unreachable>()),
              .Fallback = loopbackClient()};
  auto got = t.Download(Background(), server.URL() + "/asset", 7, nullptr);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(*got, "payload");
  EXPECT_EQ(waits.waits.size(), 1u);

  Transport direct{.HTTP = loopbackClient()};
  EXPECT_THAT(direct.Download(Background(), server.URL() + "/huge", 0, nullptr),
              HasMessage("update: response size 1073741825 exceeds maximum 1073741824"));
  // The answer has 7 bytes and 6 are expected. The transfer may read one byte beyond the expected
  // size, which is how it learns of the excess.
  auto longer = direct.Download(Background(), server.URL() + "/asset", 6, nullptr);
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().Message(), "update: downloaded size exceeds manifest: got at least 7 want 6");
}

TEST(Transport, ContentRangeTable) {
  EXPECT_EQ(TotalFromContentRange("bytes 0-9/10"), 10);
  // An unknown total, written as "*", reads as 0, just as a value without a slash does.
  EXPECT_EQ(TotalFromContentRange("bytes 0-9/*"), 0);
  EXPECT_EQ(TotalFromContentRange("bytes 0-9"), 0);
  // Blanks around the value and the case of the unit do not matter. The end lies below the start
  // here, and that is not checked.
  EXPECT_EQ(RangeStartFromContentRange(" BYTES 10485760-20/30 "), std::make_pair(int64_t{10485760}, true));
  EXPECT_FALSE(RangeStartFromContentRange("items 1-2/3").second);
  // The first dash ends the start, so "-1" leaves an empty text before it, which is no number.
  EXPECT_FALSE(RangeStartFromContentRange("bytes -1-2/3").second);
  EXPECT_FALSE(RangeStartFromContentRange("bytes x-2/3").second);
}

// The last path segment serves as the file name when it is a plain name, with a trailing slash
// ignored. With no such segment, with ".." or with an encoded slash or backslash, the name is made
// from the version, whose blank, colon and backslash turn into dashes.
TEST(Cache, ArtifactNamesTable) {
  struct Case {
    const char* url;
    const char* version;
    const char* want;
  } cases[] = {
      {"https://dl.example/kestry/v3/Quillmot-Setup.exe", "v3.0.0", "Quillmot-Setup.exe"},
      {"https://dl.example/kestry/Quillmot-Setup.exe/", "v3.0.0", "Quillmot-Setup.exe"},
      {"https://dl.example", "v2.10.0", "Quillmot-v2.10.0-windows-amd64.update"},
      {"https://dl.example///", "v2.10.0", "Quillmot-v2.10.0-windows-amd64.update"},
      {"https://dl.example/a/..%2F..%2Fx.exe", "v3.0.0", "Quillmot-v3.0.0-windows-amd64.update"},
      {"https://dl.example/a/..", "v3.0.0", "Quillmot-v3.0.0-windows-amd64.update"},
      {"https://dl.example/a/x%5Cy.exe", "v3.0.0", "Quillmot-v3.0.0-windows-amd64.update"},
      {"https://dl.example/", "a b:c\\d", "Quillmot-a-b-c-d-windows-amd64.update"},
      {"::not a url", "v3.0.0", "Quillmot-v3.0.0-windows-amd64.update"},
  };
  for (const auto& c : cases) EXPECT_EQ(artifactName(Asset{.URL = c.url}, c.version), c.want) << c.url;
}

TEST(Verify, MinisignSignaturesOfBothFormsAndForeignKeys) {
  // Two separate key pairs, so that a well-formed signature by the wrong key can be told from a
  // damaged one.
  testkey::TestKey key, other;
  ASSERT_TRUE(key.ok() && other.ok()) << "minisign is missing";
  const std::string data = "installer bytes\n";
  EXPECT_THAT(verifyWith(key.PublicKey(), data, key.Sign(data)), IsOk());
  EXPECT_THAT(verifyWith(key.PublicKey(), data, key.Sign(data, true)), IsOk());
  const std::string failed = "update: signature verification failed";
  EXPECT_THAT(verifyWith(key.PublicKey(), data + "x", key.Sign(data)), HasMessage(failed));
  EXPECT_THAT(verifyWith(key.PublicKey(), data, other.Sign(data)), HasMessage(failed));
  std::string sig = key.Sign(data);
  // The text searched for is 18 characters long, so the replacement starts at the comment itself,
  // the 7 letters of "release" that Sign passes to minisign. The leading newline keeps the search
  // from matching inside "untrusted comment: " on the first line.
  sig.replace(sig.find("\ntrusted comment: ") + 18, 7, "forged!");  // the global signature covers the comment
  EXPECT_THAT(verifyWith(key.PublicKey(), data, sig), HasMessage(failed));
  // Text that is no signature at all gives the same message as a signature that does not match.
  EXPECT_THAT(verifyWith(key.PublicKey(), data, "garbage"), HasMessage(failed));
  // The second line is not valid base64, so the failure concerns the key and has a message of its
  // own, before the data matters.
  auto badKey = verifyWith("untrusted comment: x\n!!!", data, key.Sign(data));
  ASSERT_FALSE(badKey);
  EXPECT_THAT(badKey.error().Message(), StartsWith("update: parse public key: "));
}

class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(key_.ok()) << "minisign is missing";
    // More than one progress step of 262144 bytes and less than two, which gives one report on the
    // way and one at the end.
    file_ = std::string(300000, 'i');
    // The handler reads file_ without a lock, so tests must not change it once SetUp has filled
    // it.
    server_.Handle("GET", "/Quillmot-Setup.exe", [this](const qm::testing::Request&, qm::testing::ResponseWriter& w) {
      w.Status(200);
      w.Body(file_);
    });
    server_.Handle("GET", "/Quillmot-Setup.exe.minisig",
                   [this](const qm::testing::Request&, qm::testing::ResponseWriter& w) {
                     w.Status(200);
                     w.Body(signature());
                   });
    setSignature(key_.Sign(file_));
  }
  // The server's threads serve the signature while a test swaps it.
  void setSignature(std::string sig) {
    std::lock_guard lock(sigMu_);
    sig_ = std::move(sig);
  }
  std::string signature() {
    std::lock_guard lock(sigMu_);
    return sig_;
  }
  Manifest manifest() {
    Manifest m;
    m.Version = "v3.0.0";
    // The digest is given in capitals, so a successful download also shows that its comparison
    // ignores case.
    m.Platforms["windows-amd64"] = Asset{.URL = server_.URL() + "/Quillmot-Setup.exe",
                                         .Sig = server_.URL() + "/Quillmot-Setup.exe.minisig",
                                         .Size = static_cast<int64_t>(file_.size()),
                                         .SHA256 = upper(hash::Sha256Hex(file_))};
    return m;
  }
  // Each call makes a new updater over the same directory, so a cache hit in a later call comes
  // from the files on disk and not from memory.
  Updater updater() {
    return Updater(Options{.Current = "v2.9.0",
                           .HTTP = loopbackClient(),
                           .CacheDir = dir_.Path().string(),
                           .PublicKey = key_.PublicKey()});
  }
  testkey::TestKey key_;
  qm::testing::TempDir dir_;
  std::mutex sigMu_;
  std::string file_, sig_;
  // Last, so its threads are joined before what they serve goes.
  HTTPTestServer server_;
};

TEST_F(Download, VerifiesSavesAndServesTheCacheUntilTheFileChanges) {
  std::vector<std::string> phases;
  std::vector<std::pair<int64_t, int64_t>> progress;
  auto a = updater().DownloadManifest(
      Background(), manifest(),
      [&](int64_t r, int64_t t) {
        progress.push_back({r, t});
      },
      [&](std::string_view p) { phases.emplace_back(p); });
  ASSERT_THAT(a, IsOk());
  // The order matters: "downloaded" comes last, after the signature and digest have been checked.
  EXPECT_EQ(phases, (std::vector<std::string>{"downloading", "verifying", "downloaded"}));
  EXPECT_EQ(progress.size(), 2u);  // at 256 KiB and at the end
  EXPECT_EQ(a->Path, (dir_.Path() / "Quillmot-Setup.exe").string());
  struct stat st {};
  ASSERT_EQ(::stat(a->Path.c_str(), &st), 0);
  // Owner read and write only, without an execute bit; the installer test starts its script from
  // the same mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(dir_.Path() / "downloaded.json");
  // The ordered form keeps the keys as they stand in the file, which the check of the first key
  // below depends on.
  auto rec = nlohmann::ordered_json::parse(in);
  EXPECT_EQ(rec["version"], "v3.0.0");
  EXPECT_EQ(rec["platform"], "windows-amd64");
  EXPECT_EQ(rec["path"], a->Path);
  // The manifest's asset names no kind, and the record states the default in its place.
  EXPECT_EQ(rec["artifactKind"], "tarball");
  EXPECT_EQ(rec.begin().key(), "version");

  // A second switch is a cache hit: no request, "downloaded" at once.
  const size_t requests = server_.Requests().size();
  phases.clear();
  ASSERT_THAT(updater().DownloadManifest(Background(), manifest(), nullptr,
                                         [&](std::string_view p) { phases.emplace_back(p); }),
              IsOk());
  EXPECT_EQ(phases, (std::vector<std::string>{"downloaded"}));
  EXPECT_EQ(server_.Requests().size(), requests);

  // An altered cached file is downloaded again; a manifest without a size is no hit.
  std::ofstream(a->Path, std::ios::binary | std::ios::trunc) << "tampered";
  ASSERT_THAT(updater().DownloadManifest(Background(), manifest(), nullptr, nullptr), IsOk());
  // More requests than before prove that the altered file was fetched again and not served from
  // the cache.
  EXPECT_GT(server_.Requests().size(), requests);
  Manifest sizeless = manifest();
  sizeless.Platforms["windows-amd64"].Size = 0;
  EXPECT_FALSE(Cache(dir_.Path().string()).Holds("v3.0.0", "tarball", sizeless.Platforms["windows-amd64"]));
}

// An asset named like the cache's own record or a signature beside a
// download is saved under a name of the cache's making: the record stays.
TEST_F(Download, AnAssetNamedLikeTheCachesOwnFilesIsSavedUnderAnotherName) {
  // The names vary in capitals as well, since on a file system that ignores case they would name
  // the same files.
  for (const std::string name : {"downloaded.json", "Downloaded.JSON", "Quillmot-Setup.exe.minisig", "x.MINISIG"}) {
    SCOPED_TRACE(name);
    server_.Handle("GET", "/" + name, [this](const qm::testing::Request&, qm::testing::ResponseWriter& w) {
      w.Status(200);
      w.Body(file_);
    });
    Manifest m = manifest();
    // Only the file's address changes. The signature address stays, and the handler serves the
    // same bytes, so verification still passes and the name is the one thing under test.
    m.Platforms["windows-amd64"].URL = server_.URL() + "/" + name;
    auto a = updater().DownloadManifest(Background(), m, nullptr, nullptr);
    ASSERT_THAT(a, IsOk());
    EXPECT_EQ(fs::path(a->Path).filename(), "Quillmot-v3.0.0-windows-amd64.update");
    // Reads the record back from disk; had the asset taken the record's name, this would not lead
    // to the saved path.
    auto verified = Cache(dir_.Path().string()).Verified("v3.0.0");
    ASSERT_THAT(verified, IsOk());
    EXPECT_EQ(verified->second.Path, a->Path);
  }
}

TEST_F(Download, ASignatureOfAnotherKeyOrAWrongDigestSavesNothing) {
  testkey::TestKey other;
  // Well formed and made over the right bytes, but by a key the updater does not hold.
  setSignature(other.Sign(file_));
  auto a = updater().DownloadManifest(Background(), manifest(), nullptr, nullptr);
  EXPECT_THAT(a, HasMessage("update: signature verification failed"));
  // Verification comes before saving, so a refused file leaves neither an artifact nor a record
  // behind.
  EXPECT_TRUE(fs::is_empty(dir_.Path()));

  // The proper signature is restored so that the digest is the only thing wrong in the next case.
  setSignature(key_.Sign(file_));
  Manifest wrong = manifest();
  wrong.Platforms["windows-amd64"].SHA256 = std::string(64, '0');
  auto b = updater().DownloadManifest(Background(), wrong, nullptr, nullptr);
  ASSERT_FALSE(b);
  EXPECT_THAT(b.error().Message(), StartsWith("update: sha256 mismatch: got "));
  EXPECT_TRUE(fs::is_empty(dir_.Path()));

  Manifest none = manifest();
  none.Platforms.clear();
  // The message names the kind as well as the platform, with "tarball" standing in for the kind
  // nobody set.
  EXPECT_THAT(updater().DownloadManifest(Background(), none, nullptr, nullptr),
              HasMessage("update: v3.0.0 publishes no tarball artifact for windows-amd64"));
  // Calls Save directly with an empty signature, which a deb must have to be cached.
  EXPECT_THAT(Cache(dir_.Path().string()).Save("v3.0.0", file_, "deb", manifest().Platforms["windows-amd64"], ""),
              HasMessage("update: deb cache requires a signature"));
}

// The cache's record file as it is written today, and read back.
TEST_F(Download, TheCacheRecordKeepsItsFormAndReadsBack) {
  // Works on the cache without an updater, so the kind "deb" and the signature can be passed in
  // directly.
  const Cache cache(dir_.Path().string());
  const Asset asset = manifest().Platforms["windows-amd64"];
  auto saved = cache.Save("v3.0.0", file_, "deb", asset, signature());
  ASSERT_THAT(saved, IsOk());
  const std::string text = qm::testing::ReadFile(dir_.Path() / "downloaded.json");
  const auto rec = nlohmann::ordered_json::parse(text);
  const std::string path = (dir_.Path() / "Quillmot-Setup.exe").string();
  // The whole text is compared, so key order, two-space indent and the final newline are part of
  // the form. The time is taken from the record itself because it changes with each run, and the
  // digest keeps the capitals of the manifest.
  EXPECT_EQ(text, "{\n  \"version\": \"v3.0.0\",\n  \"channel\": \"\",\n  \"platform\": \"windows-amd64\",\n  \"path\": \"" +
                      path + "\",\n  \"size\": 300000,\n  \"sha256\": \"" + asset.SHA256 +
                      "\",\n  \"downloadedAt\": \"" + rec["downloadedAt"].get<std::string>() +
                      "\",\n  \"artifactKind\": \"deb\",\n  \"signaturePath\": \"" + path + ".minisig\"\n}\n");
  auto back = cache.load();
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(back->Path, path);
  EXPECT_EQ(back->Size, 300000);
  EXPECT_EQ(back->SignaturePath, path + ".minisig");
  EXPECT_EQ(back->ArtifactKind, "deb");

  // One fault per record: a size given as text, a version given as a number, a missing sha256, and
  // an array where an object belongs. The third parses as JSON but lacks a required value.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"version":"v","platform":"p","path":"x","sha256":"s","size":"1"})",
       "json: cannot unmarshal string into Go struct field record.size of type int64"},
      {R"({"version":1})", "json: cannot unmarshal number into Go struct field record.version of type string"},
      {R"({"version":"v","platform":"p","path":"x"})", "update: cached metadata is incomplete"},
      {"[]", "json: cannot unmarshal array into Go value of type update.record"},
  };
  for (const auto& [bad, want] : refused) {
    // Overwrites the good record each time, so load has to read the file again on every call.
    qm::testing::WriteFile(dir_.Path() / "downloaded.json", bad);
    EXPECT_THAT(cache.load(), HasMessage(want)) << bad;
  }
}

// Codes 2 and 3 share one text, file or path not found. A code without a text of its own, such as
// 193, falls back to the system's wording, and 0 gives the bare failure.
TEST(Installer, ShellErrorCodesTable) {
  struct Case {
    uint32_t code;
    const char* want;
  } cases[] = {
      {1223, "update: the administrator prompt was dismissed; the installed version is unchanged"},
      {2, "update: the downloaded installer was gone before it started; security software may have quarantined it"},
      {3, "update: the downloaded installer was gone before it started; security software may have quarantined it"},
      {5, "update: Windows or security software denied starting the installer"},
      {193, "update: start installer: Windows error Exec format error (Exec format error)"},
      {0, "update: start installer failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(installerStartError(c.code, c.code == 193 ? "Exec format error" : "").Message(), c.want) << c.code;
  }
}

TEST(Installer, RunsTheVerifiedFileDetachedAndFindsTheLayout) {
  qm::testing::TempDir dir;
  const fs::path marker = dir.Path() / "ran.txt";
  const fs::path script = dir.Path() / "Quillmot-Setup.exe";
  // A shell script under the installer's name; the marker it writes is the only sign that it ran.
  std::ofstream(script) << "#!/bin/sh\necho installed > '" << marker.string() << "'\n";
  ::chmod(script.c_str(), 0600);  // as the cache writes it
  Line line{.Launchers = {"quillmot-kestry.exe"}, .ElevatedInstaller = true};
  ASSERT_THAT(line.RunInstaller(script.string()), IsOk());
  // RunInstaller returns without waiting, so the marker is polled for, up to 200 times 25 ms, or 5
  // seconds.
  for (int i = 0; i < 200 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_TRUE(fs::exists(marker));

  // A default Line has ElevatedInstaller false and must refuse even though the file exists.
  EXPECT_THAT(Line{}.RunInstaller(script.string()),
              HasMessage("update: this line declares no elevated installer to run"));
  EXPECT_THAT(line.RunInstaller(""), HasMessage("update: no installer to run"));
  auto missing = line.RunInstaller((dir.Path() / "gone.exe").string());
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), StartsWith("update: installer is unreadable: "));
  // Readable, but neither a script nor a program, so it passes the check for an unreadable file
  // and fails only when started.
  std::ofstream(dir.Path() / "notexec.exe") << "\x7f"
                                            << "garbage";
  EXPECT_THAT(line.RunInstaller((dir.Path() / "notexec.exe").string()),
              HasMessage("update: start installer: Windows error Exec format error (Exec format error)"));

  // An executable outside any install root: its own folder, itself as launcher.
  Layout l = layoutFor(line, script.string());
  EXPECT_EQ(l.Root, dir.Path().string());
  EXPECT_EQ(l.Launcher, script.string());
  // Once a file with the declared launcher name lies in the folder, it takes the place of the
  // executable as launcher; the check before ran without it.
  std::ofstream(dir.Path() / "quillmot-kestry.exe") << "x";
  EXPECT_EQ(layoutFor(line, script.string()).Launcher, (dir.Path() / "quillmot-kestry.exe").string());
  EXPECT_TRUE(layoutFor(line, "").Root.empty());
  // Here looks up the running test program, so only the presence of a path can be checked, not its
  // value.
  EXPECT_FALSE(Here(line).Executable.empty());
}

}  // namespace
}  // namespace qm::desktop::update
