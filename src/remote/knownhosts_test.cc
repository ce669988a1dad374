/*
 * Tests known_hosts parsing and matching on text built in memory, then the whole policy against
 * files in a temporary folder. Keys are made up by blobFor, which suffices because the code reads
 * only the type at the start of a blob and compares the rest as bytes. The policy tests count the
 * questions a recording prompt receives and read the managed file back, so they show both the
 * verdict and its side effects.
 */
#include "remote/knownhosts.h"

#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <fstream>

#include "hash/base64.h"
#include "testing/result_matchers.h"
#include "testing/temp_dir.h"

namespace qm::remote {
namespace {

using qm::testing::HasMessage;
using qm::testing::IsOk;

// Builds the wire form that parseKnownHosts checks: a four-byte big-endian length, the type, then
// free content. For "ssh-ed25519" the length bytes are 0, 0, 0, 11.
std::string blobFor(const std::string& type, const std::string& body) {
  std::string b;
  uint32_t n = static_cast<uint32_t>(type.size());
  b += static_cast<char>(n >> 24);
  b += static_cast<char>(n >> 16);
  b += static_cast<char>(n >> 8);
  b += static_cast<char>(n);
  return b + type + body;
}

// Makes a hashed host entry the way hashedMatch takes it apart, with salt and digest each in
// base64.
std::string hashed(const std::string& salt, const std::string& name) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), salt.data(), static_cast<int>(salt.size()), reinterpret_cast<const unsigned char*>(name.data()),
       name.size(), out, &len);
  return "|1|" + hash::Base64Encode(salt) + "|" + hash::Base64Encode(std::string(reinterpret_cast<char*>(out), len));
}

// Gives the same answer to each question and keeps the questions, so that a test can also prove
// that none was asked.
class RecordingPrompt : public HostKeyPrompt {
 public:
  explicit RecordingPrompt(bool accept) : accept_(accept) {}
  Result<bool> Ask(const Context&, const HostKeyQuestion& q) override {
    asked.push_back(q);
    return accept_;
  }
  std::vector<HostKeyQuestion> asked;

 private:
  bool accept_;
};

TEST(KnownHostsTest, MatchingPlainHashedBracketedAndNegated) {
  const PublicKey ed{"ssh-ed25519", blobFor("ssh-ed25519", "AAAA")};
  std::string text = "# comment\n\n" + std::string("box,!bad*,web?  ssh-ed25519 ") + hash::Base64Encode(ed.Blob) +
                     " c\n[10.0.0.5]:2222 ssh-ed25519 " + hash::Base64Encode(ed.Blob) + "\n" +
                     hashed("saltsaltsaltsaltsalt", "secret.example") + " ssh-ed25519 " + hash::Base64Encode(ed.Blob) +
                     "\n@revoked * ssh-ed25519 " + hash::Base64Encode(blobFor("ssh-ed25519", "BAD")) + "\n";
  auto lines = parseKnownHosts(text);
  ASSERT_THAT(lines, IsOk());
  ASSERT_EQ(lines->size(), 4u);
  EXPECT_EQ((*lines)[0].Line, 3);
  EXPECT_EQ((*lines)[3].Marker, "@revoked");
  struct Case {
    std::string name;
    int line;
    bool match;
  };
  // The second column is the index of the record. "web?" takes exactly one more character, so web1
  // matches and web12 does not. bad1 meets only a negation, and the record for port 2222 does not
  // hold for the bare address.
  const Case cases[] = {
      {"box", 0, true},          {"BOX", 0, true},           {"web1", 0, true},   {"web12", 0, false},
      {"bad1", 0, false},        {"[10.0.0.5]:2222", 1, true}, {"10.0.0.5", 1, false},
      {"secret.example", 2, true}, {"other.example", 2, false},
  };
  for (const auto& c : cases) EXPECT_EQ(knownHostMatches((*lines)[c.line], {c.name}), c.match) << c.name;
  EXPECT_EQ(knownHostsNormal("box:22"), "box");
  EXPECT_EQ(knownHostsNormal("127.0.0.1:2200"), "[127.0.0.1]:2200");
  EXPECT_EQ(knownHostsNormal("[::1]:2200"), "[::1]:2200");

  // In order: no key field, an unknown marker, text that is not base64, a type that differs from
  // the one inside the blob, and a line one byte over the limit.
  const std::string bad[] = {"host ssh-ed25519\n", "@weird host ssh-ed25519 AAAA\n", "h ssh-ed25519 !!!\n",
                             "h ssh-rsa " + hash::Base64Encode(ed.Blob) + "\n", std::string(kKnownHostsMaxLine + 1, 'x')};
  for (const auto& b : bad) EXPECT_FALSE(parseKnownHosts(b)) << b.substr(0, 40);
}

// The steps build on each other: the record written by the first check is what the later ones
// find, and its text is compared again near the end.
TEST(HostKeyPolicyTest, TrustOnFirstUseMismatchAndRefusals) {
  qm::testing::TempDir dir;
  const PublicKey key{"ssh-ed25519", blobFor("ssh-ed25519", "KEY1")};
  const PublicKey other{"ssh-ed25519", blobFor("ssh-ed25519", "KEY2")};
  const PublicKey rsa{"ssh-rsa", blobFor("ssh-rsa", "RSA")};
  // Neither folder exists yet, so the first check has to create both along with the file.
  std::string managed = (dir.Path() / "qm" / "remote" / "known_hosts").string();
  std::string system = (dir.Path() / "system_known_hosts").string();
  std::ofstream(system) << "[10.0.0.7]:2200 ssh-ed25519 " << hash::Base64Encode(other.Blob) << "\n";

  auto prompt = std::make_shared<RecordingPrompt>(true);
  HostKeyPolicy p;
  p.SystemKnownHosts = {system};
  p.ManagedPath = managed;
  // The policy holds a plain pointer, so prompt has to live as long as the policy uses it.
  p.Prompt = prompt.get();

  // Unknown: asked once, recorded under the dialled name, then known.
  ASSERT_THAT(p.Check(Background(), "me@box:2201", "box:2201", "127.0.0.1:2201", key), IsOk());
  ASSERT_EQ(prompt->asked.size(), 1u);
  EXPECT_EQ(prompt->asked[0].Fingerprint, FingerprintSHA256(key.Blob));
  EXPECT_EQ(prompt->asked[0].Address, "127.0.0.1:2201");
  // Succeeds without a second question only if the record just written is read back and matched.
  ASSERT_THAT(p.Check(Background(), "me@box:2201", "box:2201", "127.0.0.1:2201", key), IsOk());
  EXPECT_EQ(prompt->asked.size(), 1u);
  std::ifstream in(managed);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  // Both names stand in one record, the dialled one first, and both in brackets because the port
  // is not 22.
  EXPECT_EQ(content, "[box]:2201,[127.0.0.1]:2201 ssh-ed25519 " + hash::Base64Encode(key.Blob) + "\n");
  EXPECT_EQ(std::filesystem::status(managed).permissions() & std::filesystem::perms::all, std::filesystem::perms(0600));
  EXPECT_EQ(std::filesystem::status(std::filesystem::path(managed).parent_path()).permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms(0700));

  // A changed key, also of another type, is refused with the recorded place and never asked about.
  auto mismatch = p.Check(Background(), "box:2200", "10.0.0.7:2200", "", rsa);
  ASSERT_FALSE(mismatch);
  // The presented key is RSA and the record is Ed25519: a host known by another type counts as
  // changed, not as unknown.
  EXPECT_TRUE(Is(mismatch.error(), ErrHostKeyMismatch));
  EXPECT_EQ(mismatch.error().Message(), "remote: host key mismatch for box:2200: presented " +
                                            FingerprintSHA256(rsa.Blob) + "; known_hosts records a different key (" +
                                            system + ":1)");
  auto typed = As<HostKeyMismatchError>(mismatch.error());
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->Locations.size(), 1u);
  EXPECT_EQ(prompt->asked.size(), 1u);

  // The recorded type comes first in the algorithm preference.
  auto algos = p.HostKeyAlgorithms("10.0.0.7:2200", "");
  ASSERT_THAT(algos, IsOk());
  ASSERT_FALSE(algos->empty());
  EXPECT_EQ(algos->front(), "ssh-ed25519");
  // The files do hold records, but none for this host, so no preference is given.
  EXPECT_TRUE(p.HostKeyAlgorithms("nobody:22", "")->empty());

  // Declined and unaskable keys are refused and nothing is appended.
  auto decline = std::make_shared<RecordingPrompt>(false);
  p.Prompt = decline.get();
  auto declined = p.Check(Background(), "new", "new:22", "", key);
  EXPECT_THAT(declined, HasMessage("remote: host key rejected for new"));
  // Is sees through the longer message to the sentinel, so callers need not compare texts.
  EXPECT_TRUE(Is(declined.error(), ErrHostKeyRejected));
  p.Prompt = nullptr;
  EXPECT_THAT(p.Check(Background(), "new", "new:22", "", key),
              HasMessage("remote: host key rejected for new: unknown host key " + FingerprintSHA256(key.Blob) +
                         " (no confirmation available)"));
  std::ifstream again(managed);
  std::string after((std::istreambuf_iterator<char>(again)), {});
  // The managed file is the same as after the first acceptance, so neither the mismatch nor the
  // two refusals wrote to it.
  EXPECT_EQ(after, content);

  // A malformed system line fails every check.
  std::ofstream(system, std::ios::app) << "garbage\n";
  // This key is on record in the managed file, yet the check fails: a file that cannot be parsed
  // might hide a revocation, so no verdict is given.
  auto broken = p.Check(Background(), "box:2201", "box:2201", "", key);
  ASSERT_FALSE(broken);
  // Only the start is compared, because the path and line number follow it.
  EXPECT_EQ(broken.error().Message().rfind("load known_hosts: ", 0), 0u);
}

// The key is unknown and the prompt would accept it, so the refusal can only come from the managed
// file.
TEST(HostKeyPolicyTest, ManagedFileThatIsALinkIsRefused) {
  qm::testing::TempDir dir;
  std::filesystem::create_directories(dir.Path() / "m");
  // The folder already has the private mode, so its permissions cannot be what the check objects
  // to.
  std::filesystem::permissions(dir.Path() / "m", std::filesystem::perms(0700));
  std::ofstream(dir.Path() / "elsewhere") << "";
  std::filesystem::create_symlink(dir.Path() / "elsewhere", dir.Path() / "m" / "known_hosts");
  auto prompt = std::make_shared<RecordingPrompt>(true);
  HostKeyPolicy p;
  // Names an absent file to keep the real known_hosts files of the user out of the test.
  p.SystemKnownHosts = {(dir.Path() / "none").string()};
  p.ManagedPath = (dir.Path() / "m" / "known_hosts").string();
  p.Prompt = prompt.get();
  EXPECT_FALSE(p.Check(Background(), "h", "h:22", "", PublicKey{"ssh-ed25519", blobFor("ssh-ed25519", "K")}));
  std::ifstream in(dir.Path() / "elsewhere");
  std::string content((std::istreambuf_iterator<char>(in)), {});
  // Nothing may have been written through the link to its target.
  EXPECT_EQ(content, "");
}

}  // namespace
}  // namespace qm::remote
