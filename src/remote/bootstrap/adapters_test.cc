#include "remote/bootstrap/adapters.h"

#include <gtest/gtest.h>

#include "hash/base64.h"
#include "remote/bootstrap/install.h"
#include "remote/bootstrap/serve.h"
#include "testing/result_matchers.h"

namespace qm::remote::bootstrap {
namespace {

using qm::testing::IsOk;

// The UTF-16LE bytes behind an -EncodedCommand, back as UTF-8 (ASCII and BMP only).
std::string decodePS(const std::string& command) {
  const std::string flag = "-EncodedCommand ";
  size_t at = command.find(flag);
  EXPECT_NE(at, std::string::npos) << command;
  auto bytes = hash::Base64Decode(command.substr(at + flag.size()));
  EXPECT_TRUE(bytes.has_value());
  std::string out;
  for (size_t i = 0; i + 1 < bytes->size(); i += 2) {
    unsigned u = static_cast<unsigned char>((*bytes)[i]) | (static_cast<unsigned char>((*bytes)[i + 1]) << 8);
    if (u < 0x80) {
      out += static_cast<char>(u);
    } else if (u < 0x800) {
      out += static_cast<char>(0xC0 | (u >> 6));
      out += static_cast<char>(0x80 | (u & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (u >> 12));
      out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  return out;
}

TEST(BootstrapCommands, ThePosixCommandsAreTheProtocolTextsWithEveryValueQuoted) {
  StatePaths p = pathsFor("/home/u", "/home/u/proj");
  const std::string slug = p.StateJSON.substr(p.Dir.size() + 7, p.StateJSON.size() - p.Dir.size() - 7 - 5);
  EXPECT_EQ(p.Dir, "/home/u/.quillmot/remote");
  EXPECT_EQ(p.StateJSON, "/home/u/.quillmot/remote/serve-" + slug + ".json");
  EXPECT_EQ(p.LockOwner, "/home/u/.quillmot/remote/serve-" + slug + ".lock/owner");
  const std::string d = "'/home/u/.quillmot/remote/serve-" + slug;
  EXPECT_EQ(LaunchCommand("/opt/q b/quillmot", "/home/u/it's", p),
            "mkdir -p '/home/u/.quillmot/remote' && cd '/home/u/it'\\''s' && rm -f " + d + ".port' " + d +
                ".pid' && umask 077 && : >>" + d + ".log' && chmod 600 " + d +
                ".log' || exit 1; SX=; command -v setsid >/dev/null 2>&1 && SX=setsid; $SX nohup '/opt/q b/quillmot' serve "
                "--addr 127.0.0.1:0 --auth token --token-file " +
                d + ".token' --port-file " + d + ".port' --pid-file " + d + ".pid' </dev/null >>" + d +
                ".log' 2>&1 & echo $!");
  EXPECT_EQ(ServeAliveCommand(42, p),
            "T=" + d + ".token'; P=" + d +
                ".port'; kill -0 42 2>/dev/null || { echo 0; exit 0; }; A=$(ps -p 42 -o args= 2>/dev/null || ps -p 42 "
                "-o command= 2>/dev/null); case \"$A\" in *quillmot*serve*\"$T\"*\"$P\"*) echo 1;; *) echo 0;; esac");
  EXPECT_EQ(StopCommand(7, p),
            "T=" + d + ".token'; P=" + d +
                ".port'; ours() { A=$(ps -p 7 -o args= 2>/dev/null || ps -p 7 -o command= 2>/dev/null); case \"$A\" in "
                "*quillmot*serve*\"$T\"*\"$P\"*) return 0;; *) return 1;; esac; }; ours || exit 0; kill -TERM 7 "
                "2>/dev/null; for i in 1 2 3 4 5; do kill -0 7 2>/dev/null || exit 0; ours || exit 0; sleep 1; done; "
                "ours && kill -KILL 7 2>/dev/null; exit 0");
  EXPECT_EQ(LogsCommand("/l og", 0), "tail -n 200 '/l og' 2>/dev/null || true");
  EXPECT_EQ(LogsCommand("/x", 5), "tail -n 5 '/x' 2>/dev/null || true");
  EXPECT_EQ(LocateCommand("/h/.quillmot/remote/bin/quillmot"),
            "probe() { [ -n \"$1\" ] && [ -x \"$1\" ] || return 0; echo \"bin $1\"; echo \"ver $(\"$1\" --version "
            "2>/dev/null | head -n 1)\"; if \"$1\" serve --help 2>&1 | grep -q -- 'port-file'; then echo 'flag yes'; "
            "else echo 'flag no'; fi; }; probe \"$(command -v quillmot 2>/dev/null)\"; probe "
            "'/h/.quillmot/remote/bin/quillmot'; P=\"$(npm prefix -g 2>/dev/null)\"; if [ -n \"$P\" ]; then probe "
            "\"$P/bin/quillmot\"; fi; exit 0");
}

TEST(BootstrapCommands, ThePowerShellScriptsDecodeToTheirStatements) {
  auto w = windowsAdapter();
  StatePaths p = w->Paths("C:\\Users\\o'k", "C:\\Users\\o'k\\proj");
  EXPECT_EQ(p.Dir, "/C:/Users/o'k/.quillmot/remote");
  const std::string pre = "$ProgressPreference='SilentlyContinue'; ";
  // Every quote of a path doubled, between quotes.
  auto dq = [](const std::string& sftp) {
    std::string out = "'";
    for (char c : toShellPath(sftp)) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  };
  const std::string tok = dq(p.TokenFile), port = dq(p.PortFile);
  EXPECT_EQ(decodePS(w->Alive(9, p)), pre +
                                          "$c = (Get-CimInstance Win32_Process -Filter 'ProcessId=9' -ErrorAction "
                                          "SilentlyContinue).CommandLine; if ($c -and $c.Contains(" +
                                          tok + ") -and $c.Contains(" + port + ")) { '1' } else { '0' }");
  EXPECT_EQ(decodePS(w->Stop(9, p)), pre +
                                         "$c = (Get-CimInstance Win32_Process -Filter 'ProcessId=9' -ErrorAction "
                                         "SilentlyContinue).CommandLine; if ($c -and $c.Contains(" +
                                         tok + ") -and $c.Contains(" + port +
                                         ")) { Stop-Process -Id 9 -Force -ErrorAction SilentlyContinue }");
  EXPECT_EQ(decodePS(w->Logs("/C:/l.log", -1)),
            pre + "if (Test-Path -LiteralPath 'C:\\l.log') { Get-Content -LiteralPath 'C:\\l.log' -Tail 200 "
                  "-ErrorAction SilentlyContinue }");
  std::string launch = decodePS(w->Launch("/C:/bin/quillmot.exe", "/C:/Users/o'k/proj", p));
  EXPECT_EQ(launch.rfind(pre + "$ErrorActionPreference='Stop'; New-Item -ItemType Directory -Force -Path "
                               "'C:\\Users\\o''k\\.quillmot\\remote' | Out-Null; Remove-Item -Force -ErrorAction "
                               "SilentlyContinue -LiteralPath ",
                         0),
            0u)
      << launch;
  EXPECT_NE(launch.find("; CurrentDirectory='C:\\Users\\o''k\\proj'}; if ($r.ReturnValue -ne 0) { throw "
                        "\"Win32_Process.Create returned $($r.ReturnValue)\" }; $r.ProcessId"),
            std::string::npos)
      << launch;
  // The child's own command line is one more encoded script, quoted inside the first.
  size_t from = launch.find("CommandLine='") + 13;
  std::string child = launch.substr(from, launch.find("'; CurrentDirectory") - from);
  EXPECT_EQ(decodePS(child), "& 'C:\\bin\\quillmot.exe' serve --addr 127.0.0.1:0 --auth token --token-file " + tok +
                                 " --port-file " + port + " --pid-file " + dq(p.PidFile) + " *>> " +
                                 dq(p.LogFile));
  std::string locate = decodePS(w->Locate("/C:/h/.quillmot/remote/bin/quillmot.exe"));
  EXPECT_NE(locate.find("if ($h.Contains('port-file')) { 'flag yes' } else { 'flag no' } }; $c = Get-Command "
                        "'quillmot.exe' -ErrorAction SilentlyContinue; if ($c) { probe $c.Source }; probe "
                        "'C:\\h\\.quillmot\\remote\\bin\\quillmot.exe'"),
            std::string::npos)
      << locate;
  EXPECT_EQ(w->NativePath("/C:/Users/name/proj"), "C:\\Users\\name\\proj");
  EXPECT_EQ(toSFTPPath("C:\\Users\\name"), "/C:/Users/name");
  EXPECT_EQ(toShellPath("/C:/Users/name/proj"), "C:\\Users\\name\\proj");
  // Characters past the BMP become surrogate pairs.
  auto raw = hash::Base64Decode(encodePS("\xF0\x9F\x98\x80"));
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(*raw, std::string("\x3D\xD8\x00\xDE", 4));
}

TEST(BootstrapPlatform, UnameAndWindowsAnswersMapToTheirWords) {
  struct Case {
    std::string text;
    bool windows;
    std::string os, arch, err;
  } cases[] = {
      {"Linux x86_64\n", false, "linux", "amd64", ""},
      {"Darwin arm64", false, "darwin", "arm64", ""},
      {"Linux armv7l extra", false, "linux", "arm", ""},
      {"Linux aarch64", false, "linux", "arm64", ""},
      {"Linux", false, "", "", "bootstrap: unsupported remote: `uname -sm` answered \"Linux\""},
      {"FreeBSD amd64", false, "", "", "bootstrap: unsupported remote: OS \"FreeBSD\""},
      {"Linux riscv64", false, "", "", "bootstrap: unsupported remote: architecture \"riscv64\""},
      {"Windows_NT AMD64\r\n", true, "windows", "amd64", ""},
      {"windows_nt arm64", true, "windows", "arm64", ""},
      {"Windows_NT x86", true, "", "", "bootstrap: unsupported remote: architecture \"x86\""},
      {"%OS% %PROCESSOR_ARCHITECTURE%", true, "", "",
       "bootstrap: unsupported remote: `echo %OS%` answered \"%OS% %PROCESSOR_ARCHITECTURE%\""},
  };
  for (const auto& c : cases) {
    auto got = c.windows ? ParseWindowsEnv(c.text) : ParseUname(c.text);
    if (c.err.empty()) {
      ASSERT_THAT(got, IsOk()) << c.text;
      EXPECT_EQ(got->OS, c.os) << c.text;
      EXPECT_EQ(got->Arch, c.arch) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().Message(), c.err);
      EXPECT_TRUE(Is(got.error(), ErrUnsupportedRemote));
    }
  }
}

TEST(BootstrapVersions, ParseAndCompareFollowTheNumericSegments) {
  struct Parse {
    std::string text, want;
  } parses[] = {{"quillmot v2.9.0 (build 5)", "2.9.0"}, {"2.10", "2.10"}, {"x v1.2.3-rc.1", "1.2.3-rc.1"},
                {"quillmot dev", ""},                   {"v2", ""},        {"", ""}};
  for (const auto& p : parses) {
    auto got = ParseVersion(p.text);
    if (p.want.empty()) {
      ASSERT_FALSE(got.has_value()) << p.text;
      EXPECT_EQ(got.error().Message(), "bootstrap: no version found in \"" + p.text + "\"");
    } else {
      ASSERT_THAT(got, IsOk()) << p.text;
      EXPECT_EQ(*got, p.want);
    }
  }
  struct Cmp {
    std::string a, b;
    int want;
  } cmps[] = {{"2.10.0", "2.9.9", 1}, {"v2.0", "2.0.0", 0}, {"2.x", "2.0", 0},   {"1.9.0", "2.0.0", -1},
              {"2.0.0-rc.1", "2.0", 0}, {"2.0.1", "2.0", 1}, {" v3 ", "2.99", 1}};
  for (const auto& c : cmps) EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
  EXPECT_TRUE(meetsMinVersion("", "2.0.0"));
  EXPECT_TRUE(meetsMinVersion("1.0", ""));
  EXPECT_FALSE(meetsMinVersion("1.9.0", "2.0.0"));
}

TEST(BootstrapRecords, TheStateFileKeepsItsKeyOrderAndLeavesEmptyOnesOut) {
  ServeState s{.PID = 12, .Addr = "127.0.0.1:4000", .Workspace = "/h/w", .Version = "2.9.0",
               .TokenFile = "/h/t", .LogFile = "/h/l", .StartedAt = 1700000000};
  auto text = MarshalState(s);
  ASSERT_THAT(text, IsOk());
  EXPECT_EQ(*text,
            "{\n  \"pid\": 12,\n  \"addr\": \"127.0.0.1:4000\",\n  \"workspace\": \"/h/w\",\n  \"version\": "
            "\"2.9.0\",\n  \"token_file\": \"/h/t\",\n  \"log_file\": \"/h/l\",\n  \"started_at\": 1700000000\n}");
  auto bare = MarshalState(ServeState{.PID = 1, .Addr = "a", .Workspace = "w", .Version = "", .TokenFile = "t", .LogFile = "", .StartedAt = 0});
  ASSERT_THAT(bare, IsOk());
  EXPECT_EQ(*bare, "{\n  \"pid\": 1,\n  \"addr\": \"a\",\n  \"workspace\": \"w\",\n  \"token_file\": \"t\"\n}");
  auto back = UnmarshalState(*text);
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(back->PID, 12);
  EXPECT_EQ(back->StartedAt, 1700000000);
  EXPECT_EQ(back->LogFile, "/h/l");
  for (std::string bad : {std::string("[]"), std::string("{\"pid\":\"x\"}"), std::string("nope"),
                          std::string(40, '[') + std::string(40, ']')}) {
    EXPECT_FALSE(UnmarshalState(bad).has_value()) << bad;
  }
  EXPECT_FALSE(UnmarshalState(std::string(kMostStateBytes + 1, ' ')).has_value());
  auto token = generateToken();
  ASSERT_THAT(token, IsOk());
  EXPECT_EQ(token->size(), 64u);
  EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(BootstrapRecords, WorkspacesResolveAgainstTheHomeAndOnlyLoopbackAddressesServe) {
  struct Case {
    std::string in, want;
  } cases[] = {{"", "/h/u"},          {" ~ ", "/h/u"},     {"~/", "/h/u/"},         {"~/a/b", "/h/u/a/b"},
               {"/srv/x", "/srv/x"}, {"rel/x", "/h/u/rel/x"}, {"it's $(x)", "/h/u/it's $(x)"}};
  for (const auto& c : cases) EXPECT_EQ(resolveWorkspace(c.in, "/h/u/"), c.want == "/h/u" ? "/h/u/" : c.want) << c.in;
  EXPECT_EQ(resolveWorkspace("~", "/h/u"), "/h/u");
  for (std::string ok : {"127.0.0.1:1", " 127.0.0.1:65535\n"}) EXPECT_TRUE(validServeAddr(ok)) << ok;
  for (std::string bad : {"localhost:80", "0.0.0.0:80", "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:", "127.0.0.1:+1",
                          "127.0.0.1"}) {
    EXPECT_FALSE(validServeAddr(bad)) << bad;
  }
}

TEST(BootstrapInstall, ProbeOutputBecomesCandidatesInOrder) {
  auto cs = parseCandidates(
      "ver 9.9.9\nbin /usr/bin/quillmot\nver quillmot v1.9.0\nflag no\nbin /h/bin/quillmot\nver ???\nflag yes\n"
      "nokey\nbin \nother x\n");
  ASSERT_EQ(cs.size(), 2u);
  EXPECT_EQ(cs[0].path, "/usr/bin/quillmot");
  EXPECT_EQ(cs[0].version, "1.9.0");
  EXPECT_FALSE(cs[0].portFile);
  EXPECT_EQ(cs[1].version, "");
  EXPECT_TRUE(cs[1].portFile);
  EXPECT_TRUE(cs[1].usable("2.0.0"));
  EXPECT_FALSE(cs[0].usable(""));
  std::string long_(1000, 'x');
  long_[0] = 'a';
  EXPECT_EQ(tail("  " + long_ + "\n", 400), "..." + std::string(400, 'x'));
  EXPECT_EQ(tail(" short ", 400), "short");
  EXPECT_EQ((KernelTooOldError{"1.9.0", "2.0.0", Errorf("inner")}.Text()),
            "bootstrap: remote quillmot 1.9.0 is older than 2.0.0: inner");
}

}  // namespace
}  // namespace qm::remote::bootstrap
