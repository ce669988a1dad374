/*
 * Runs the credential functions against a real .env in the fixture's home and compares the file's
 * exact bytes, since edits promise to leave other lines alone. Most cases write a starting file,
 * make one or more edits and then look at the text, the parsed values and the process environment.
 * The last fixture test starts two copies of this binary that edit the same file at once, with
 * CredentialsChild.Writer as their body.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include <sys/wait.h>
#include <unistd.h>
#include <functional>

#include "config/credentials.h"
#include "config/dotenv.h"
#include "config/test_env.h"
#include "fileutil/encoding/encoding.h"
#include "platform/env.h"
#include "testing/temp_dir.h"

namespace qm::config {
namespace {

namespace fs = std::filesystem;
using qm::testing::ReadFile;
using qm::testing::WriteFile;
using testenv::ConfigEnvTest;

class CredentialsTest : public ConfigEnvTest {
 protected:
  fs::path creds() const { return quillmotHome() / ".env"; }
  std::string Content() const { return ReadFile(creds()); }
  // The marker "<absent>" tells a key that is not assigned from one with an empty value.
  std::string Stored(const std::string& key) {
    auto v = envFileValue(creds().string(), key);
    return v ? *v : "<absent>";
  }
};

TEST_F(CredentialsTest, SetCredentialWritesAndPublishes) {
  // With the variable unset, the value read further down can come only from SetCredential.
  env().Unset("QM_C_KEY");
  auto p = SetCredential("  QM_C_KEY ", "sk-123");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(*p, creds().string());
  EXPECT_EQ(Content(), "QM_C_KEY=sk-123\n");
  EXPECT_EQ(qm::testing::FileMode(creds()), 0600u);
  EXPECT_EQ(qm::testing::FileMode(quillmotHome()), 0700u);
  EXPECT_EQ(platform::Getenv("QM_C_KEY"), "sk-123");
  EXPECT_TRUE(CredentialStored("QM_C_KEY"));
  // No temporary file is left behind.
  for (const auto& e : fs::directory_iterator(quillmotHome())) {
    // Entries other than .env and locks fail, which would catch a leftover "credentials."
    // temporary file.
    if (e.path().filename() != "locks") {
      EXPECT_EQ(e.path().filename(), ".env");
    }
  }
}

TEST_F(CredentialsTest, RefusesBadKeysAndLineBreaks) {
  for (const char* key : {"1ABC", "A-B", "ÄKEY", ""}) {
    auto r = SetCredential(key, "v");
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error().Message(), "invalid credential key \"" + std::string(key) + "\"");
  }
  EXPECT_EQ(SetCredential("K", "a\nb").error().Message(), "credential value for K contains a newline");
  EXPECT_EQ(SetCredential("K", "a\rb").error().Message(), "credential value for K contains a newline");
  // Validation comes before the lock and the write, so refused input does not even create the
  // file.
  EXPECT_FALSE(fs::exists(creds()));
}

TEST_F(CredentialsTest, WrittenForms) {
  EXPECT_EQ(formatCredentialLine("K", "a b"), "K=\"a b\"");
  // The '"' in the value forces quotes, and inside them "$" is escaped as well; in the next line
  // "$" alone needs neither.
  EXPECT_EQ(formatCredentialLine("K", "x\"$y"), "K=\"x\\\"\\$y\"");
  EXPECT_EQ(formatCredentialLine("K", "cost$5"), "K=cost$5");
  EXPECT_EQ(formatCredentialLine("K", ""), "K=");
  EXPECT_EQ(formatCredentialLine("K", "a\\b!`"), "K=\"a\\\\b\\!\\`\"");
}

TEST_F(CredentialsTest, EveryPrintableValueReadsBackTheSame) {
  std::string all;
  // Covers 0x20 to 0x7e, the 95 printable ASCII characters.
  for (char c = 0x20; c < 0x7f; ++c) all += c;
  std::vector<std::pair<std::string, std::string>> cases = {{"QM_C_ALL", all}, {"QM_C_EMPTY", ""}};
  // None of these control characters forces quotes, so the value is written bare and must keep its
  // final "\v" when read back.
  cases.emplace_back("QM_C_CTRL", "a\vb\f\x01\v");
  cases.emplace_back("QM_C_UTF8", "clé-密钥");
  // Puts each character alone, in the middle and at the end, where trimming or a comment sign
  // would do different harm. With the four cases above that makes 4 + 3 * 95 = 289 keys.
  for (char c = 0x20; c < 0x7f; ++c) {
    cases.emplace_back("QM_C_ONE_" + std::to_string(int(c)), std::string(1, c));
    cases.emplace_back("QM_C_MID_" + std::to_string(int(c)), std::string("a") + c + "b");
    cases.emplace_back("QM_C_END_" + std::to_string(int(c)), std::string("ab") + c);
  }
  for (const auto& [k, v] : cases) {
    env().Unset(k);
    ASSERT_TRUE(SetCredential(k, v)) << k;
  }
  // Read back after the last write, so this also shows that later edits kept the earlier keys.
  auto parsed = readDotEnvFile(creds().string());
  ASSERT_TRUE(parsed);
  for (const auto& [k, v] : cases) {
    EXPECT_EQ(parsed->values.at(k), v) << k << " " << formatCredentialLine(k, v);
    EXPECT_EQ(platform::Getenv(k), v) << k;
  }
}

TEST_F(CredentialsTest, EmptyValueIsNotStored) {
  env().Set("QM_C_E", "old");
  ASSERT_TRUE(SetCredential("QM_C_E", ""));
  EXPECT_EQ(Content(), "QM_C_E=\n");
  // The variable is set to "" and not unset, yet the file counts as holding no credential.
  EXPECT_EQ(platform::LookupEnv("QM_C_E"), "");
  EXPECT_FALSE(CredentialStored("QM_C_E"));
}

TEST_F(CredentialsTest, EditsKeepOtherLines) {
  WriteFile(creds(),
            "# my keys\r\n"
            "QM_C_A=old1\r\n"
            "\n"
            "not an assignment\n"
            "export QM_C_A=old2\n"
            "# quillmot-cleared QM_C_A\n"
            "QM_C_OTHER=keep\n");
  env().Unset("QM_C_A");
  // Both assignments of the key take the new value: the first keeps its "\r\n", the second loses
  // "export ". The tombstone goes because the key is stored again.
  ASSERT_TRUE(SetCredential("QM_C_A", "new"));
  EXPECT_EQ(Content(),
            "# my keys\r\n"
            "QM_C_A=new\r\n"
            "\n"
            "not an assignment\n"
            "QM_C_A=new\n"
            "QM_C_OTHER=keep\n");
}

// Values may span lines; an edit replaces or removes the whole assignment and
// leaves every other byte of the file as it was.
TEST_F(CredentialsTest, MultiLineValuesAreEditedWhole) {
  // The two multi-line values contain traps: a tombstone-like line in QM_C_PEM and an
  // assignment-like line in QM_C_B. An editor working line by line would take them for real ones.
  const std::string head = "# keys\r\nQM_C_A=one\n";
  const std::string pem =
      "QM_C_PEM=\"-----BEGIN-----\n"
      "abc\n"
      "# quillmot-cleared QM_C_X\n"
      "-----END-----\"\n";
  const std::string mid = "\nQM_C_C=three\n";
  const std::string quoted = "export QM_C_B='two\nQM_C_D=not-a-key'   # note\n";
  const std::string tail = "QM_C_E=last\n";
  const std::string file = head + pem + mid + quoted + tail;
  const std::string pemValue = "-----BEGIN-----\nabc\n# quillmot-cleared QM_C_X\n-----END-----";
  auto set = [](std::string_view key, std::string_view value) -> Result<> {
    auto r = SetCredential(key, value);
    if (!r) return Fail(r.error());
    return Ok();
  };
  struct Case {
    std::string name;
    std::function<Result<>()> edit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"replace first", [&] { return set("QM_C_PEM", "short"); }, head + "QM_C_PEM=short\n" + mid + quoted + tail},
      {"replace second", [&] { return set("QM_C_B", "2"); }, head + pem + mid + "QM_C_B=2\n" + tail},
      {"remove first", [] { return RemoveCredential("QM_C_PEM"); },
       head + mid + quoted + tail + "# quillmot-cleared QM_C_PEM\n"},
      {"remove second", [] { return RemoveCredential("QM_C_B"); },
       head + pem + mid + tail + "# quillmot-cleared QM_C_B\n"},
      // The comment-like line inside the value is no tombstone of QM_C_X.
      {"add", [&] { return set("QM_C_X", "x"); }, file + "QM_C_X=x\n"},
  };
  for (const Case& c : cases) {
    // Each case starts from the same file, so the expected texts do not depend on their order.
    WriteFile(creds(), file);
    auto r = c.edit();
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(Content(), c.want) << c.name;
    auto parsed = readDotEnvFile(creds().string());
    ASSERT_TRUE(parsed) << c.name;
    // QM_C_D occurs only inside the quoted value of QM_C_B. Had an edit cut that value apart, it
    // would turn up as a key.
    EXPECT_EQ(parsed->values.contains("QM_C_D"), false) << c.name;
    EXPECT_EQ(parsed->values.at("QM_C_A"), "one") << c.name;
    EXPECT_EQ(parsed->values.at("QM_C_E"), "last") << c.name;
    // The two cases left out here have changed or removed QM_C_PEM itself.
    if (c.name != "replace first" && c.name != "remove first") {
      EXPECT_EQ(parsed->values.at("QM_C_PEM"), pemValue);
    }
  }
  WriteFile(creds(), file);
  // QM_C_X is named only inside the PEM value, so it was never cleared.
  EXPECT_FALSE(credentialCurrentStoreClearedKey("QM_C_X"));
}

TEST_F(CredentialsTest, ProjectProviderKeysAreBoundToTheirHost) {
  env().Unset("QM_C_PK");
  ASSERT_TRUE(SetProjectProviderCredential("QM_C_PK", "v1", " API.Example "));
  // The same host in another spelling: the value is replaced in place and no second binding line
  // is added.
  ASSERT_TRUE(SetProjectProviderCredential("QM_C_PK", "v2", "api.example"));
  EXPECT_EQ(Content(), "QM_C_PK=v2\n# quillmot-project-key QM_C_PK api.example\n");
  EXPECT_TRUE(credentialBoundToHost("QM_C_PK", "api.example"));
  EXPECT_FALSE(credentialBoundToHost("QM_C_PK", "evil.example"));
  // "two hosts" splits into two fields, so it is refused before anything is written.
  EXPECT_FALSE(SetProjectProviderCredential("QM_C_PK", "v", "two hosts"));
  ASSERT_TRUE(RemoveCredential("QM_C_PK"));
  // Removal takes the binding along with the value, so a key stored again later does not inherit
  // the old host.
  EXPECT_EQ(Content(), "# quillmot-cleared QM_C_PK\n");
}

TEST_F(CredentialsTest, NewKeysAppendInByteOrder) {
  WriteFile(creds(), "QM_C_Z=1\n");
  // "bad line" assigns nothing and "1X" starts with a digit, so both are skipped. Of the two
  // QM_C_B the later one counts, and "B" (0x42) is appended before "b" (0x62).
  ASSERT_TRUE(StoreCredentialLines({"QM_C_b=2", "QM_C_B=3", "bad line", "1X=4", "QM_C_B=5"}));
  EXPECT_EQ(Content(), "QM_C_Z=1\nQM_C_B=5\nQM_C_b=2\n");
  // Nothing valid: nothing locked or written.
  WriteFile(creds(), "same\n");
  ASSERT_TRUE(StoreCredentialLines({"junk"}));
  EXPECT_EQ(Content(), "same\n");
}

TEST_F(CredentialsTest, RemoveLeavesOneTombstone) {
  // A key that was never stored still gets a tombstone, which keeps a later import from bringing
  // it in.
  ASSERT_TRUE(RemoveCredential("QM_C_NEVER"));
  EXPECT_EQ(Content(), "# quillmot-cleared QM_C_NEVER\n");
  // The second tombstone has extra spaces around it and before the key. It must be recognised too,
  // or two would remain.
  WriteFile(creds(), "QM_C_R=1\n# quillmot-cleared QM_C_R\nQM_C_S=2\n  # quillmot-cleared   QM_C_R  \n");
  env().Set("QM_C_R", "1");
  ASSERT_TRUE(RemoveCredential(" QM_C_R "));
  EXPECT_EQ(Content(), "QM_C_S=2\n# quillmot-cleared QM_C_R\n");
  EXPECT_FALSE(platform::LookupEnv("QM_C_R"));
  EXPECT_TRUE(credentialCurrentStoreClearedKey("QM_C_R"));
  // An invalid key is accepted as nothing to do.
  EXPECT_TRUE(RemoveCredential("bad-key"));
  ASSERT_TRUE(SetCredential("QM_C_R", "back"));
  EXPECT_FALSE(credentialCurrentStoreClearedKey("QM_C_R"));
}

TEST_F(CredentialsTest, Revisions) {
  EXPECT_EQ(CredentialStoreRevision(), "missing");
  // "missing" is a usable expected revision and allows the first write.
  auto first = SetCredentialIfRevision("QM_C_REV", "1", "missing");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->written);
  const std::string rev = CredentialStoreRevision();
  EXPECT_TRUE(rev.starts_with("sha256:"));
  // Seven characters of "sha256:" and 64 hex digits for the 32-byte hash.
  EXPECT_EQ(rev.size(), 7u + 64u);
  ASSERT_TRUE(SetCredential("QM_C_REV", "2"));
  // rev was taken before the value became "2", so this write must be turned down without an error.
  auto stale = SetCredentialIfRevision("QM_C_REV", "3", rev);
  ASSERT_TRUE(stale);
  EXPECT_FALSE(stale->written);
  EXPECT_EQ(Stored("QM_C_REV"), "2");
  EXPECT_FALSE(SetCredentialIfRevision("QM_C_REV", "4", "")->written);
  EXPECT_TRUE(SetCredentialIfRevision("QM_C_REV", "5", CredentialStoreRevision())->written);
  EXPECT_EQ(Stored("QM_C_REV"), "5");
}

TEST_F(CredentialsTest, UTF16FileComesBackAsUTF8) {
  // Reading decodes UTF-16, and the edit writes the whole file as UTF-8, including the line it did
  // not change.
  WriteFile(creds(), fileutil::encoding::Encode("QM_C_U=ü\n", fileutil::encoding::Kind::UTF16LE));
  EXPECT_TRUE(CredentialStored("QM_C_U"));
  ASSERT_TRUE(SetCredential("QM_C_V", "v"));
  EXPECT_EQ(Content(), "QM_C_U=ü\nQM_C_V=v\n");
}

TEST_F(CredentialsTest, StoreMode) {
  EXPECT_EQ(credentialsStoreMode(), "auto");
  WriteFile(quillmotHome() / "config.toml", "credentials_store = \"File\"\n");
  EXPECT_EQ(credentialsStoreMode(), "file");
  // The variable wins over the "file" set in config.toml, after trimming and lower-casing.
  env().Set("QUILLMOT_CREDENTIALS_STORE", "  KEYRING ");
  EXPECT_EQ(credentialsStoreMode(), "keyring");
  env().Set("QUILLMOT_CREDENTIALS_STORE", "vault");
  // An unknown word in the variable gives "auto" and does not fall back to the file's setting.
  EXPECT_EQ(credentialsStoreMode(), "auto");
}

TEST_F(CredentialsTest, LegacyImportRespectsTombstones) {
  WriteFile(creds(), "# quillmot-cleared QM_C_GONE\nQM_C_HAVE=mine\n");
  ScopedLegacyKeyringProbe probe([](const Context&, std::string_view key) -> legacyKeyringOutcome {
    // Three kinds of answer: a blank value, which counts as absent, an unknown status, which
    // counts as a timeout, and a usable value for the other keys.
    if (key == "QM_C_BLANK") return {"found", "  "};
    if (key == "QM_C_ODD") return {"weird", ""};
    return {"found", "legacy-" + std::string(key)};
  });
  // A zero limit stands for the default of one second.
  auto out = lookupLegacyKeyringBatch({"QM_C_GONE", "QM_C_HAVE", "QM_C_NEW", "QM_C_BLANK", "QM_C_ODD"}, Duration{});
  // For these two "found" reports what the probe saw. Nothing is stored, since one key has a
  // tombstone and the other a value, as the checks of the file below show.
  EXPECT_EQ(out.at("QM_C_GONE").Status, "found");
  EXPECT_EQ(out.at("QM_C_HAVE").Status, "found");
  EXPECT_EQ(out.at("QM_C_NEW").Status, "found");
  EXPECT_EQ(out.at("QM_C_BLANK").Status, "absent");
  EXPECT_EQ(out.at("QM_C_ODD").Status, "timeout");
  EXPECT_EQ(out.at("QM_C_NEW").Value, "");
  EXPECT_EQ(Stored("QM_C_GONE"), "<absent>");
  EXPECT_EQ(Stored("QM_C_HAVE"), "mine");
  EXPECT_EQ(Stored("QM_C_NEW"), "legacy-QM_C_NEW");
}

TEST_F(CredentialsTest, NoHomeRootMeansNoStore) {
  // Without user directories there is no path for the file, so the setter already fails while
  // taking the lock.
  platform::ScopedUserDirs none(platform::UserDirQueries{});
  EXPECT_EQ(CredentialStoreRevision(), "unavailable");
  EXPECT_EQ(SetCredential("QM_C_K", "v").error().Message(), "credentials store unavailable");
}

constexpr int kPerProcess = 15;

// Runs in a child process started by TwoProcessesEditingAtOnceLoseNothing.
TEST(CredentialsChild, Writer) {
  const std::string role = platform::Getenv("QM_CONFIG_TEST_WRITER");
  if (role.empty()) GTEST_SKIP() << "started only as a child process";
  // The new program image shares no memory with the parent's fixture, so the home directory comes
  // in through a variable.
  platform::ScopedUserDirs dirs(testenv::QueriesFor(platform::Getenv("QM_CONFIG_TEST_HOME")));
  for (int i = 0; i < kPerProcess; ++i) {
    // The role is part of the key, so the two writers never set the same one and a missing key
    // means a lost update.
    auto r = SetCredential("QM_C_P" + role + "_" + std::to_string(i), "v" + std::to_string(i));
    ASSERT_TRUE(r) << r.error().Message();
  }
}

TEST_F(CredentialsTest, TwoProcessesEditingAtOnceLoseNothing) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  env().Set("QM_CONFIG_TEST_HOME", home().string());
  std::vector<pid_t> children;
  for (int proc = 0; proc < 2; ++proc) {
    // Set before fork, so the child inherits its own role.
    env().Set("QM_CONFIG_TEST_WRITER", std::to_string(proc));
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int devnull = open("/dev/null", O_WRONLY);
      if (devnull >= 0) dup2(devnull, STDOUT_FILENO);
      // Runs the same binary again, limited to the writer test, so that each child takes the lock
      // as a separate program.
      execl(self.c_str(), self.c_str(), "--gtest_filter=CredentialsChild.Writer", static_cast<char*>(nullptr));
      // Reached only when execl fails. _exit leaves without running the parent's exit handlers,
      // and 127 fails the status check below.
      _exit(127);
    }
    children.push_back(pid);
  }
  env().Unset("QM_CONFIG_TEST_WRITER");
  for (pid_t pid : children) {
    int status = 0;
    // Both children must be finished before the file is read.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto parsed = readDotEnvFile(creds().string());
  ASSERT_TRUE(parsed);
  // 2 * 15 = 30 keys. If one process wrote back a text it had read before the other's edit, some
  // would be missing.
  EXPECT_EQ(parsed->values.size(), 2u * kPerProcess);
  for (int proc = 0; proc < 2; ++proc) {
    for (int i = 0; i < kPerProcess; ++i) {
      EXPECT_EQ(parsed->values["QM_C_P" + std::to_string(proc) + "_" + std::to_string(i)], "v" + std::to_string(i));
    }
  }
}

TEST(CredentialLines, Keys) {
  // The space left after removing "export " is trimmed from the key.
  EXPECT_EQ(credentialLineKey("  export  K=v"), "K");
  EXPECT_EQ(credentialLineKey("export K=v"), "K");
  EXPECT_EQ(credentialLineKey("#K=v"), std::nullopt);
  EXPECT_EQ(credentialLineKey(" K =v"), "K");
  EXPECT_EQ(credentialLineKey("K"), std::nullopt);
  EXPECT_EQ(credentialClearedLineKey("# quillmot-cleared  K "), "K");
  // Trimming takes the prefix's last space away, so a marker without a key is no tombstone.
  EXPECT_EQ(credentialClearedLineKey("# quillmot-cleared "), std::nullopt);
  EXPECT_EQ(credentialClearedLineKey("# quillmot-cleared bad-key"), std::nullopt);
  EXPECT_TRUE(IsValidCredentialKey(" _A1 "));
  EXPECT_FALSE(IsValidCredentialKey("a.b"));
}

}  // namespace
}  // namespace qm::config
