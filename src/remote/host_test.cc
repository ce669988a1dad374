/*
 * Checks the path from a typed target to a ResolvedHost, then the OpenSSH settings that feed it,
 * the retry delays and the life of a Client that cannot connect. ResolveHost gets its OpenSSH
 * answers from a callback placed in SSHConfigSource, so its results do not hang on the user's own
 * ssh settings, while one later test runs the ssh program itself. Error texts are mostly compared
 * whole, so a change of wording in the code breaks these tests too.
 */
#include "remote/host.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/env.h"
#include "remote/client.h"
#include "remote/sshconfig.h"
#include "testing/result_matchers.h"
#include "testing/sshd.h"
#include "testing/temp_dir.h"
#include "platform/account.h"

namespace qm::remote {
namespace {

using qm::testing::HasMessage;
using qm::testing::IsOk;

// The user ends at the last '@', so "a@b@host:22" gives user "a@b". An address with several colons
// and no brackets is taken as a bare host, which is why "fe80::1" has no port. Port 0 in a result
// means that none was given, so a typed 0 is refused along with 70000 and an empty port.
TEST(ParseTargetTest, FormsAndRefusals) {
  struct Case {
    std::string in;
    std::string user, host;
    int port;
    std::string err;
  };
  const Case cases[] = {
      {"alice@example:2222", "alice", "example", 2222, ""},
      {"  box  ", "", "box", 0, ""},
      {"[::1]:2200", "", "::1", 2200, ""},
      {"bob@[fe80::2]", "bob", "fe80::2", 0, ""},
      {"fe80::1", "", "fe80::1", 0, ""},
      {"a@b@host:22", "a@b", "host", 22, ""},
      {"[::1]x", "", "", 0, R"(invalid ssh target "[::1]x")"},
      {"[::1", "", "", 0, R"(invalid ssh target "[::1": unclosed '[')"},
      {"@example", "", "", 0, R"(invalid ssh target "example")"},
      {"alice@", "", "", 0, R"(invalid ssh target "")"},
      {"example:0", "", "", 0, R"(invalid ssh port "0")"},
      {"example:70000", "", "", 0, R"(invalid ssh port "70000")"},
      {"example:", "", "", 0, R"(invalid ssh port "")"},
      {":22", "", "", 0, R"(invalid ssh target ":22": empty host)"},
      {"", "", "", 0, "empty ssh target"},
  };
  for (const auto& c : cases) {
    auto r = ParseTarget(c.in);
    // A filled err marks a refusal; user, host and port of that row are then not looked at.
    if (!c.err.empty()) {
      EXPECT_THAT(r, HasMessage(c.err)) << c.in;
      continue;
    }
    ASSERT_THAT(r, IsOk()) << c.in;
    EXPECT_EQ(r->User, c.user) << c.in;
    EXPECT_EQ(r->Host, c.host) << c.in;
    EXPECT_EQ(r->Port, c.port) << c.in;
  }
}

// Label drops port 22 and the unset port 0 to stay short, while Addr writes the port in both
// cases. Only Addr brackets "::1", because there a port follows the colons of the address.
TEST(ResolvedHostTest, LabelAddrAndJumpChain) {
  struct Case {
    std::string user, host;
    int port;
    std::string label, addr;
  };
  const Case cases[] = {
      {"dev", "box", 22, "dev@box", "box:22"},
      {"dev", "box", 2222, "dev@box:2222", "box:2222"},
      {"", "::1", 22, "::1", "[::1]:22"},
      {"", "box", 0, "box", "box:0"},
  };
  for (const auto& c : cases) {
    ResolvedHost h;
    h.User = c.user;
    h.HostName = c.host;
    h.Port = c.port;
    EXPECT_EQ(h.Label(), c.label);
    EXPECT_EQ(h.Addr(), c.addr);
  }
  // Entries are trimmed, and empty ones and "none" in either case are dropped, so four pieces
  // leave two jumps.
  EXPECT_EQ(splitJumpChain(" bastion , NONE,, jump2 "), (std::vector<std::string>{"bastion", "jump2"}));
  EXPECT_TRUE(splitJumpChain("none").empty());
}

// The account lookup returns an empty name and USER is set, so the default user is "envuser" on
// whichever machine runs this. The callback fails for every alias but "box".
TEST(ResolveHostTest, ConfiguredEntriesAndTargets) {
  platform::ScopedEnv env{{"USER", "envuser"}};
  platform::ScopedAccountUserName account([] { return std::string(); });
  config::Config cfg;
  config::RemoteHostEntry e;
  e.Name = "work";
  e.Host = " build.example ";
  e.Port = 2200;
  e.ProxyJump = "bastion, none, jump2";
  cfg.Remote.Hosts.push_back(e);
  SSHConfigSource src;
  src.resolver = [](const Context&, const std::string& alias) -> Result<std::string> {
    if (alias == "box") return std::string("hostname box.internal\nuser ops\nport 2022\nidentityfile ~/.ssh/k\n");
    return Fail(Error::New("exit status 255"));
  };

  // Resolves although the callback has no answer for this entry. The spaces around the host are
  // trimmed, and the unset user and ServeInstall are filled with defaults.
  auto work = ResolveHost(&cfg, "work", &src);
  ASSERT_THAT(work, IsOk());
  EXPECT_EQ(work->HostName, "build.example");
  EXPECT_EQ(work->User, "envuser");
  EXPECT_EQ(work->Port, 2200);
  EXPECT_EQ(work->ServeInstall, "auto");
  EXPECT_EQ(work->ProxyJump, (std::vector<std::string>{"bastion", "jump2"}));

  // A name that is no entry is a target and still looked up in the OpenSSH settings.
  auto box = ResolveHost(&cfg, "box", &src);
  ASSERT_THAT(box, IsOk());
  EXPECT_EQ(box->Name, "box");
  EXPECT_EQ(box->HostName, "box.internal");
  EXPECT_EQ(box->User, "ops");
  EXPECT_EQ(box->Port, 2022);
  ASSERT_EQ(box->IdentityFiles.size(), 1u);

  // A rejected configuration keeps failing for that alias.
  EXPECT_THAT(ResolveHost(nullptr, "other", &src),
              HasMessage(R"(resolve OpenSSH config for "other": exit status 255)"));
  // With the callback gone, the second call must still report the first failure for this alias.
  src.resolver = nullptr;
  EXPECT_THAT(ResolveHost(nullptr, "other", &src),
              HasMessage(R"(resolve OpenSSH config for "other": exit status 255)"));

  // The jump number in the message counts from 1: "work" resolves as jump 1, and "x:0" fails as
  // jump 2.
  auto jumps = ResolveJumpHosts(&cfg, {"work", "x:0"}, &src);
  EXPECT_THAT(jumps, HasMessage(R"(proxy jump 2 ("x:0"): invalid ssh port "0")"));
}

TEST(SSHConfigTest, EffectiveOutputAndParserFallback) {
  // Port 99999 is out of range and is passed over, so the later 2201 counts. The value "none" sets
  // a flag for identity files without discarding /k1, but leaves ProxyJump empty. "YES" shows that
  // case does not matter, and a key without a value is ignored.
  auto eff = parseOpenSSHEffectiveConfig(
      "user me\nhostname real.host\nport 99999\nport 2201\nidentityfile none\nidentityfile /k1\n"
      "proxyjump none\nidentitiesonly YES\nnovalue\n",
      "alias");
  ASSERT_THAT(eff, IsOk());
  EXPECT_EQ(eff->HostName, "real.host");
  EXPECT_EQ(eff->User, "me");
  EXPECT_EQ(eff->Port, 2201);
  EXPECT_TRUE(eff->IdentityFileNone);
  EXPECT_EQ(eff->IdentityFiles, std::vector<std::string>{"/k1"});
  EXPECT_EQ(eff->ProxyJump, "");
  EXPECT_TRUE(eff->IdentitiesOnly);
  // Without a hostname line the alias itself is the host name.
  EXPECT_EQ(parseOpenSSHEffectiveConfig("user x\n", "al")->HostName, "al");
  // One byte over the line limit fails the whole parse.
  EXPECT_THAT(parseOpenSSHEffectiveConfig(std::string(kSSHConfigMaxLine + 1, 'a'), "al"),
              HasMessage("bufio.Scanner: token too long"));

  // Without ssh the parser answers: first match wins, negations exclude.
  auto parsed = parseSSHConfigText(
      "Host web* !web-bad\n  User webuser\n  Port 2022\nHost *\n  User fallback\n  IdentityFile ~/.ssh/identity\n"
      "  IdentityFile /k2\nHost=eq\n  HostName eq.example # trailing\n");
  // Both "web*" and "*" take web1, and the earlier block wins. For web-bad the negation rules out
  // the first block, so the value comes from "*".
  EXPECT_EQ(parsed.Get("web1", "user"), "webuser");
  EXPECT_EQ(parsed.Get("web-bad", "user"), "fallback");
  EXPECT_EQ(parsed.Get("eq", "hostname"), "eq.example");
  // Get stops at the first value, whereas GetAll keeps each identity file in the order of the
  // text.
  EXPECT_EQ(parsed.GetAll("x", "identityfile"), (std::vector<std::string>{"~/.ssh/identity", "/k2"}));
  SSHConfigSource src;
  src.parsed = parsed;
  auto fallback = src.EffectiveWithError("web1");
  ASSERT_THAT(fallback, IsOk());
  EXPECT_EQ(fallback->HostName, "web1");
  EXPECT_EQ(fallback->Port, 2022);
  // ~/.ssh/identity is left out of the effective list, although GetAll returned it above.
  EXPECT_EQ(fallback->IdentityFiles, std::vector<std::string>{"/k2"});
}

// The main file and conf.d/a include each other, and the main file also includes itself, so
// following includes blindly would never end. Names come out in reading order, with included ones
// at the place of the Include: inc1 stands between box2 and quoted. Wildcards and negations are no
// aliases, and the second box is dropped.
TEST(SSHConfigTest, AliasesFollowIncludesOnce) {
  qm::testing::TempDir dir;
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir.Path() / name) << text;
  };
  write("config", "Host=box\nHost web* box2 !bad\nInclude " + (dir.Path() / "conf.d" / "*").string() +
                      "\nInclude " + (dir.Path() / "config").string() + "\nHost \"quoted\" box\n");
  std::filesystem::create_directories(dir.Path() / "conf.d");
  write("conf.d/a", "Host inc1 # comment\nInclude " + (dir.Path() / "config").string() + "\n");
  auto src = LoadSSHConfig((dir.Path() / "config").string());
  ASSERT_THAT(src, IsOk());
  std::vector<std::string> names;
  for (const auto& h : (*src)->Aliases()) names.push_back(h.Alias);
  EXPECT_EQ(names, (std::vector<std::string>{"box", "box2", "inc1", "quoted"}));
  EXPECT_EQ((*src)->sshGPath, (dir.Path() / "config").string());

  // A missing file is no error; it only leaves nothing parsed.
  auto missing = LoadSSHConfig((dir.Path() / "nope").string());
  ASSERT_THAT(missing, IsOk());
  EXPECT_FALSE((*missing)->parsed.has_value());
}

// Needs a working ssh program on the machine. It ties the text that ssh really prints to what
// parseOpenSSHEffectiveConfig expects, which the handwritten samples cannot do.
TEST(SSHConfigTest, RealSSHGivesEffectiveSettings) {
  qm::testing::TempDir dir;
  std::ofstream(dir.Path() / "config") << "Host alias1\n  HostName 127.0.0.9\n  Port 2999\n  User someone\n";
  auto out = runOpenSSHEffectiveConfig(Background(), (dir.Path() / "config").string(), "alias1");
  ASSERT_THAT(out, IsOk());
  auto eff = parseOpenSSHEffectiveConfig(*out, "alias1");
  ASSERT_THAT(eff, IsOk());
  EXPECT_EQ(eff->HostName, "127.0.0.9");
  EXPECT_EQ(eff->Port, 2999);
  EXPECT_EQ(eff->User, "someone");
}

// The delay is the first delay times the factor to the power k, held at the cap. By default 32 s
// would double to 64 s and is cut to 60 s; in the second policy 100 ms grows to 300 ms, then 900
// ms is cut to 500 ms.
TEST(BackoffTest, BoundsDoubleUpToTheCap) {
  BackoffPolicy p;
  const int64_t want[] = {1, 2, 4, 8, 16, 32, 60, 60};
  for (int k = 0; k < 8; ++k) EXPECT_EQ(backoffDelay(p, k), std::chrono::seconds(want[k])) << k;
  BackoffPolicy q{std::chrono::milliseconds(100), 3, std::chrono::milliseconds(500)};
  EXPECT_EQ(backoffDelay(q, 1), std::chrono::milliseconds(300));
  EXPECT_EQ(backoffDelay(q, 2), std::chrono::milliseconds(500));
}

// JumpHosts must run parallel to ProxyJump, so the counts are compared before the host names of
// the jumps are looked at.
TEST(ClientTest, ConstructionErrorsAndLifecycle) {
  Options none;
  EXPECT_THAT(Client::New(none), HasMessage("remote: Options.Host has no hostname"));
  Options jumps;
  jumps.Host.HostName = "t";
  jumps.Host.ProxyJump = {"a", "b"};
  jumps.JumpHosts.resize(1);
  EXPECT_THAT(Client::New(jumps), HasMessage("remote: 1 resolved jump hosts for 2 ProxyJump entries"));
  jumps.JumpHosts.resize(2);
  jumps.JumpHosts[0].Host.HostName = "a";
  EXPECT_THAT(Client::New(jumps), HasMessage("remote: ProxyJump 2 has no hostname"));

  Options o;
  o.Host.Name = "n";
  o.Host.HostName = "127.0.0.1";
  // A free port has no listener, so the dial below fails without leaving the machine.
  o.Host.Port = qm::testing::FreeLoopbackPort();
  auto c = Client::New(o);
  ASSERT_THAT(c, IsOk());
  EXPECT_EQ((*c)->CurrentStatus().status, Status::Idle);
  EXPECT_EQ(StatusString((*c)->CurrentStatus().status), "idle");
  std::vector<StatusEvent> events;
  auto unsub = (*c)->Subscribe([&](const StatusEvent& e) { events.push_back(e); });
  // The first dial is never retried.
  auto r = (*c)->Start(Background());
  ASSERT_FALSE(r);
  // Only the start of the message is compared, since the rest comes from the system.
  EXPECT_EQ(r.error().Message().rfind("dial 127.0.0.1:" + std::to_string(o.Host.Port) + ": ", 0), 0u)
      << r.error().Message();
  auto st = (*c)->CurrentStatus();
  EXPECT_EQ(st.status, Status::Stopped);
  EXPECT_EQ(st.Attempt, 0);
  // One event for connecting and one for the end; a retry would have added more and raised
  // Attempt.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].status, Status::Connecting);
  EXPECT_THAT((*c)->Exec(Background(), "true"), HasMessage("remote: not connected"));
  (*c)->Close();
  (*c)->Close();
  // Closing twice is allowed, but a closed client cannot be started again.
  EXPECT_THAT((*c)->Start(Background()), HasMessage("remote: client closed"));
  // The callback holds a reference to events, which is destroyed before c, so it is removed here
  // first.
  unsub();
}

}  // namespace
}  // namespace qm::remote
