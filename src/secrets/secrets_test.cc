#include "secrets/secrets.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>

#include <gtest/gtest.h>

#include "hash/base64.h"
#include "platform/env.h"

namespace qm::secrets {
namespace {

struct Case {
  std::string in, want;
};

TEST(Redact, LeavesCleanTextAlone) {
  for (std::string s : {std::string(), std::string("nothing here: a=b, path=/tmp/x, short ghp_abc"),
                        std::string("bytes \xFF\xFE and \xC3 keep"), std::string("api_key=****"),
                        std::string("password=[redacted] and secret: ****")}) {
    EXPECT_EQ(Redact(s), s);
  }
}

TEST(Redact, Masks) {
  const Case cases[] = {
      // key/value pairs: quotes, separator and key stay; 20 bytes keep 4 + 4, 12 bytes vanish
      {R"(api_key="abcdefghijklmnopqrst")", R"(api_key="abcd************qrst")"},
      {"password = 'abcdefghijkl'", "password = '[redacted]'"},
      {R"({"client_secret": "abcdefghijklmnopqrst", "name": "x"})",
       R"({"client_secret": "abcd************qrst", "name": "x"})"},
      {"DB_PWD=hunter2hunter2;next", "DB_PWD=hunt******ter2;next"},
      // authorisation keys lose the whole credential; the scheme word stays
      {"Authorization: Bearer abc.def-ghi_jkl", "Authorization: Bearer [redacted]"},
      {"proxy-authorization=Basic 'dXNlcjpwYXNz'", "proxy-authorization=Basic '[redacted]'"},
      {"x_authorization: short", "x_authorization: [redacted]"},
      // URL user information
      {"clone https://user:p4ss@example.com/repo.git failed", "clone https://[redacted]@example.com/repo.git failed"},
      {"git+SSH://a@b@host/x and mailto a@b.c", "git+SSH://[redacted]@host/x and mailto a@b.c"},
      // cookies: every value, names and attributes stay
      {"Cookie: session=abc123; theme=dark; HttpOnly", "Cookie: session=[redacted]; theme=[redacted]; HttpOnly"},
      {"set-cookie=id=1;Path=/", "set-cookie=id=[redacted];Path=[redacted]"},
      // bearer tokens outside a header
      {"use Bearer abcdefghijklmnop1234 now", "use Bearer abcd************1234 now"},
      {"use bearer   abcdefghijklmnop1234", "use Bearer [redacted]"},
      {"Bearer short", "Bearer short"},
      // token families
      {"key sk-abcdefghijklmnopqrstu end", "key sk-abc**************rstu end"},
      {"sk-proj-ABCDEFGHIJKLMNOP", "sk-pro**************MNOP"},
      {"ghp_abcdefghijklmnopqrstuvwxyz0123456789", "ghp_********************************6789"},
      {"github_pat_11ABCDEFGHIJKLMNOPQRST", "gith*************************QRST"},
      {"xoxb-1234567890-abcdefgh", "xoxb****************efgh"},
      {"id AKIAABCDEFGHIJKLMNOP.", "id AKIA************MNOP."},
      {"jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl",
       "jwt eyJh*****************************************dXJl"},
      {"notsk-abcdefghijklmnopqrstu", "notsk-abcdefghijklmnopqrstu"},  // no word boundary
  };
  for (const auto& c : cases) EXPECT_EQ(Redact(c.in), c.want) << c.in;
}

TEST(RedactCredentials, CollapsesEverything) {
  const Case cases[] = {
      {"", ""},
      {"error: sk-abcdefghijklmnopqrstu failed", "error: **** failed"},
      {"api_key=\"abcdefghijklmnopqrst\"", "api_key=\"****\""},
      {"run MixedCaseRunOfLettersXY", "run ****"},
      {"lower_case_letters_and_underscores_only", "lower_case_letters_and_underscores_only"},
      {"commit 0123456789abcdef0123 landed", "commit **** landed"},
      {"tokens abcdefghijklmnop", "token ****"},
      {"tokens: abcdefghijklmnop", "tokens: ****"},
      {"API Key = 'abcdefghijklmnop'", "API Key = '****'"},
      {"Credentials=abc.def/ghi~jkl", "Credential=****"},
      {"Authorization: Bearer abc.def-ghi_jkl", "Authorization: Bearer [redacted]"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactCredentials(c.in), c.want) << c.in;
  EXPECT_EQ(RedactError(Error()), "");
  EXPECT_EQ(RedactError(Errorf("call failed: token=abcdefghijklmnopqrst")), "call failed: token=****");
}

TEST(EnvKeySensitive, Names) {
  const std::pair<std::string, bool> cases[] = {
      {"DEEPSEEK_API_KEY", true},
      {"GITHUB_TOKEN", true},
      {"OPENAI_APIKEY", true},
      {"X-API-KEY", true},
      {"aws_secret_access_key", true},
      {"DB_PASSWORD", true},
      {"MY_PASSWD", true},
      {"MY_PWD", true},
      {"ssh-private-key", true},
      {" SECRET ", true},
      {"PWD", false},
      {"PATH", false},
      {"TOKENIZER_PATH", false},
      {"SECRETS", false},
      {"HOME", false},
      {"", false},
      {"   ", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(EnvKeySensitive(name), want) << name;
}

TEST(FilterEnv, DropsSensitiveRegisteredAndMalformed) {
  RegisterCredentialEnvKeys({"QM_FILTER_TEST_KEY", "", "  "});
  const std::vector<std::string> got =
      FilterEnv({"PATH=/bin", "PWD=/home/u", "NOEQUALS", "DB_PASSWORD=x", "qm_filter_test_key=1", "EMPTY="});
  EXPECT_EQ(got, (std::vector<std::string>{"PATH=/bin", "PWD=/home/u", "EMPTY="}));
}

// Runs /usr/bin/env as a real child with ProcessEnv() and returns its output lines.
std::vector<std::string> ChildEnv() {
  std::vector<std::string> env = ProcessEnv();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  char arg0[] = "env";
  char* argv[] = {arg0, nullptr};
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, "/usr/bin/env", &fa, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i; (i = out.find('\n', start)) != std::string::npos; start = i + 1)
    lines.push_back(out.substr(start, i - start));
  return lines;
}

bool Has(const std::vector<std::string>& lines, std::string_view entry) {
  return std::find(lines.begin(), lines.end(), entry) != lines.end();
}

TEST(ProcessEnv, CredentialsNeverReachAChild) {
  platform::ScopedEnv env(
      {{"QM_CHILD_CREDENTIAL", "from-credentials-file"}, {"QM_CHILD_TOKEN", "inherited"}, {"QM_CHILD_PLAIN", "kept"}});
  // Registered in lower case with blanks: the variable goes in any letter case.
  RegisterCredentialEnvKeys({"  qm_child_credential "});

  SetFilterSubprocessEnv(false);
  auto lines = ChildEnv();
  EXPECT_FALSE(Has(lines, "QM_CHILD_CREDENTIAL=from-credentials-file"));
  EXPECT_TRUE(Has(lines, "QM_CHILD_TOKEN=inherited"));  // only registered names go without the switch
  EXPECT_TRUE(Has(lines, "QM_CHILD_PLAIN=kept"));

  SetFilterSubprocessEnv(true);
  lines = ChildEnv();
  SetFilterSubprocessEnv(false);
  EXPECT_FALSE(Has(lines, "QM_CHILD_CREDENTIAL=from-credentials-file"));
  EXPECT_FALSE(Has(lines, "QM_CHILD_TOKEN=inherited"));
  EXPECT_TRUE(Has(lines, "QM_CHILD_PLAIN=kept"));
}

TEST(Switches, StoreAndRead) {
  SetProtectSensitiveFiles(true);
  EXPECT_TRUE(ProtectSensitiveFiles());
  SetProtectSensitiveFiles(false);
  EXPECT_FALSE(ProtectSensitiveFiles());
  EXPECT_FALSE(FilterSubprocessEnv());
}

}  // namespace
}  // namespace qm::secrets

namespace qm::secrets {
namespace {

TEST(RedactKnownSecrets, ValuesOfTheProgramsOwnSecretsGiveWayToTheirNames) {
  ASSERT_TRUE(platform::Setenv("QM_TEST_KNOWN_API_KEY", "sk-known-0123456789"));
  ASSERT_TRUE(platform::Setenv("QM_TEST_SHORT_API_KEY", "short"));
  ASSERT_TRUE(platform::Setenv("QM_TEST_UNREGISTERED", "unregistered-value-42"));
  RegisterCredentialEnvKeys({"qm_test_known_api_key", "QM_TEST_SHORT_API_KEY"});
  RegisterSecretValue("serve token", "tok-abcdefgh-serve");
  RegisterSecretValue("tiny", "1234567");
  EXPECT_EQ(RedactKnownSecrets("key=sk-known-0123456789\nagain sk-known-0123456789 short"),
            "key=[redacted: QM_TEST_KNOWN_API_KEY]\nagain [redacted: QM_TEST_KNOWN_API_KEY] short");
  EXPECT_EQ(RedactKnownSecrets("cookie tok-abcdefgh-serve; 1234567"), "cookie [redacted: serve token]; 1234567");
  EXPECT_EQ(RedactKnownSecrets("unregistered-value-42"), "unregistered-value-42");
  EXPECT_EQ(RedactKnownSecrets(""), "");
}

// A value encoded in base64 at any offset of the data (a file piped into
// base64, the value alone) gives way too, in both alphabets; only the one or
// two characters it shares with its neighbours stay.
TEST(RedactKnownSecrets, BaseSixtyFourFormsGiveWay) {
  const std::string value = "b64-secret-value-\xfb\xff-0123456789";
  RegisterSecretValue("b64 test", value);
  for (const std::string& before : {std::string(), std::string("K="), std::string("KEY=")}) {
    const std::string encoded = hash::Base64Encode(before + value + "\n");
    std::string url = encoded;
    for (char& c : url) c = c == '+' ? '-' : c == '/' ? '_' : c;
    for (const std::string& e : {encoded, url}) {
      const std::string out = RedactKnownSecrets("out: " + e + " end");
      EXPECT_NE(out.find("[redacted: b64 test base64]"), std::string::npos) << before << " " << e << " -> " << out;
      // What stays of the encoding is at most a group's worth at each side.
      EXPECT_LE(out.size() - std::string_view("out:  end[redacted: b64 test base64]").size(),
                before.size() / 3 * 4 + 4 + 3 + 4)
          << out;
    }
  }
  EXPECT_EQ(RedactKnownSecrets("no such text here"), "no such text here");
  // A hex dump without separators, in either case.
  const std::string hex = "6236342d7365637265742d76616c75652dfbff2d30313233343536373839";
  EXPECT_EQ(RedactKnownSecrets("41" + hex + "0a"), "41[redacted: b64 test hex]0a");
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(RedactKnownSecrets(upper), "[redacted: b64 test hex]");
}

// A value cut between two chunks of a stream still gives way whole; what
// may begin one waits for the next chunk, and the end lets it out.
TEST(KnownSecretStream, HoldsBackWhatMayBeginAValue) {
  RegisterSecretValue("stream test", "stream-secret-0123456789");
  KnownSecretStream s;
  std::string out = s.Write("line one\nkey: stream-sec");
  EXPECT_EQ(out, "line one\nkey: ");
  out += s.Write("ret-0123456789 and stream");
  out += s.Write("-");
  out += s.Write("other\n");
  out += s.Write("tail stream-se");
  out += s.Flush();
  EXPECT_EQ(out, "line one\nkey: [redacted: stream test] and stream-other\ntail stream-se");
  // Byte by byte, the same.
  KnownSecretStream bytes;
  std::string one;
  for (char c : std::string("a stream-secret-0123456789 b")) one += bytes.Write(std::string(1, c));
  one += bytes.Flush();
  EXPECT_EQ(one, "a [redacted: stream test] b");
}

// The keys of an MCP server's address and headers are the program's
// secrets; ordinary header values are not.
TEST(RegisterServerSecrets, AddressAndHeaderValues) {
  RegisterServerSecrets("mcp docs",
                        "https://user:pa55word-mcp@mcp.example.invalid/v1/"
                        "Xk39dLw0qPz81mNb?key=q-token-a1b2c3d4&fmt=json&transport=streamable",
                        {{"Authorization", "Bearer hdr-token-5e6f7a8b"},
                         {"X-Trace", "Zq81Lw0pXk39dMnbQ"},
                         {"Accept", "application/json"}});
  const std::string out = RedactKnownSecrets(
      "pa55word-mcp Xk39dLw0qPz81mNb q-token-a1b2c3d4 hdr-token-5e6f7a8b Zq81Lw0pXk39dMnbQ application/json json "
      "streamable");
  EXPECT_EQ(
      out,
      "[redacted: mcp docs url user information] [redacted: mcp docs url] [redacted: mcp docs url key] "
      "[redacted: mcp docs header Authorization] [redacted: mcp docs header X-Trace] application/json json streamable");
}

}  // namespace
}  // namespace qm::secrets
