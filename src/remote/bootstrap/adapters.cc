#include "remote/bootstrap/adapters.h"

#include <vector>

#include <fmt/format.h>

#include "base/ascii.h"
#include "hash/base64.h"
#include "remote/sftpfs/sftpfs.h"
#include "text/quote.h"
#include "text/strings.h"
#include "text/utf8.h"

namespace qm::remote::bootstrap {

const Error ErrUnsupportedRemote = Error::Sentinel("bootstrap: unsupported remote");

namespace {



Error unsupported(std::string detail) { return Error::WithCause(ErrUnsupportedRemote.Message() + ": " + detail, ErrUnsupportedRemote); }

std::string countOr200(int lines) { return std::to_string(lines <= 0 ? 200 : lines); }

// ---- POSIX ----

class posixShell final : public remoteOS {
 public:
  std::string Alive(int64_t pid, const StatePaths& p) const override { return ServeAliveCommand(pid, p); }
  std::string Executable() const override { return "quillmot"; }
  Result<std::string> Home(const Context& ctx, Conn&, sftpfs::FS& fs) const override { return fs.RealPath(ctx, "~"); }
  std::string Launch(const std::string& program, const std::string& workspace, const StatePaths& p) const override {
    return LaunchCommand(program, workspace, p);
  }
  std::string Locate(const std::string& extra) const override { return LocateCommand(extra); }
  std::string Logs(const std::string& path, int lines) const override { return LogsCommand(path, lines); }
  std::string NativePath(const std::string& path) const override { return path; }
  StatePaths Paths(const std::string& home, const std::string& workspace) const override {
    return pathsFor(home, workspace);
  }
  std::string Stop(int64_t pid, const StatePaths& p) const override { return StopCommand(pid, p); }
};

// ---- Windows ----

std::string q(std::string_view p) { return psQuote(toShellPath(p)); }

std::string joinStatements(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& s : parts) {
    if (!out.empty()) out += "; ";
    out += s;
  }
  return out;
}

std::string commandLineOf(int64_t pid) {
  return fmt::format("$c = (Get-CimInstance Win32_Process -Filter 'ProcessId={}' -ErrorAction SilentlyContinue).CommandLine",
                     pid);
}

std::string ownsServe(const StatePaths& p) {
  return "$c -and $c.Contains(" + q(p.TokenFile) + ") -and $c.Contains(" + q(p.PortFile) + ")";
}

class windowsShell final : public remoteOS {
 public:
  std::string Alive(int64_t pid, const StatePaths& p) const override {
    return psCommand(joinStatements({commandLineOf(pid), "if (" + ownsServe(p) + ") { '1' } else { '0' }"}));
  }
  std::string Executable() const override { return "quillmot.exe"; }
  Result<std::string> Home(const Context& ctx, Conn&, sftpfs::FS& fs) const override {
    auto real = fs.RealPath(ctx, ".");
    if (!real) return Fail(Wrap(real.error(), "bootstrap: resolve remote home"));
    if (ascii::TrimSpace(*real).empty()) return Fail(unsupported("the machine reported no home directory"));
    return toSFTPPath(*real);
  }
  std::string Launch(const std::string& program, const std::string& workspace, const StatePaths& p) const override {
    std::string own = "& " + q(program) + " serve --addr 127.0.0.1:0 --auth token" + " --token-file " + q(p.TokenFile) +
                      " --port-file " + q(p.PortFile) + " --pid-file " + q(p.PidFile) + " *>> " + q(p.LogFile);
    std::string child = "powershell -NoProfile -NonInteractive -EncodedCommand " + encodePS(own);
    return psCommand(joinStatements({
        "$ErrorActionPreference='Stop'",
        "New-Item -ItemType Directory -Force -Path " + q(p.Dir) + " | Out-Null",
        "Remove-Item -Force -ErrorAction SilentlyContinue -LiteralPath " + q(p.PortFile) + "," + q(p.PidFile),
        "$r = Invoke-CimMethod -ClassName Win32_Process -MethodName Create -Arguments @{CommandLine=" + psQuote(child) +
            "; CurrentDirectory=" + q(workspace) + "}",
        "if ($r.ReturnValue -ne 0) { throw \"Win32_Process.Create returned $($r.ReturnValue)\" }",
        "$r.ProcessId",
    }));
  }
  std::string Locate(const std::string& extra) const override {
    return psCommand(joinStatements({
        "function probe($p) { if (-not $p -or -not (Test-Path -LiteralPath $p)) { return }; 'bin ' + $p; 'ver ' + "
        "((& $p --version 2>$null | Select-Object -First 1) -join ''); $h = (& $p serve --help 2>&1 | Out-String); "
        "if ($h.Contains(" +
            psQuote("port-file") + ")) { 'flag yes' } else { 'flag no' } }",
        "$c = Get-Command 'quillmot.exe' -ErrorAction SilentlyContinue",
        "if ($c) { probe $c.Source }",
        "probe " + q(extra),
    }));
  }
  std::string Logs(const std::string& path, int lines) const override {
    return psCommand("if (Test-Path -LiteralPath " + q(path) + ") { Get-Content -LiteralPath " + q(path) + " -Tail " +
                     countOr200(lines) + " -ErrorAction SilentlyContinue }");
  }
  std::string NativePath(const std::string& path) const override { return toShellPath(path); }
  StatePaths Paths(const std::string& home, const std::string& workspace) const override {
    return pathsFor(toSFTPPath(home), toSFTPPath(workspace));
  }
  std::string Stop(int64_t pid, const StatePaths& p) const override {
    return psCommand(joinStatements(
        {commandLineOf(pid),
         "if (" + ownsServe(p) + ") { Stop-Process -Id " + std::to_string(pid) + " -Force -ErrorAction SilentlyContinue }"}));
  }
};

}  // namespace

std::unique_ptr<remoteOS> posixAdapter() { return std::make_unique<posixShell>(); }
std::unique_ptr<remoteOS> windowsAdapter() { return std::make_unique<windowsShell>(); }
std::unique_ptr<remoteOS> osFor(std::string_view os) {
  if (os == "windows") return windowsAdapter();
  return posixAdapter();
}

// ---- detection ----

Result<OSArch> ParseUname(std::string_view text) {
  auto f = text::Fields(ascii::TrimSpace(text));
  if (f.size() < 2) return Fail(unsupported(fmt::format("`uname -sm` answered {}", text::Quote(text))));
  OSArch out;
  std::string os = ascii::ToLower(f[0]);
  if (os != "linux" && os != "darwin") return Fail(unsupported(fmt::format("OS {}", text::Quote(f[0]))));
  out.OS = os;
  std::string arch = ascii::ToLower(f[1]);
  if (arch == "amd64" || arch == "x86_64") {
    out.Arch = "amd64";
  } else if (arch == "arm64" || arch == "aarch64") {
    out.Arch = "arm64";
  } else if (arch == "arm" || arch == "armv6l" || arch == "armv7l") {
    out.Arch = "arm";
  } else {
    return Fail(unsupported(fmt::format("architecture {}", text::Quote(f[1]))));
  }
  return out;
}

Result<OSArch> ParseWindowsEnv(std::string_view text) {
  std::string_view t = ascii::TrimSpace(text);
  auto f = text::Fields(t);
  if (f.size() < 2 || !ascii::EqualFold(f[0], "Windows_NT")) {
    return Fail(unsupported(fmt::format("`echo %OS%` answered {}", text::Quote(t))));
  }
  std::string arch(f[1]);
  for (char& c : arch) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  if (arch == "AMD64") return OSArch{"windows", "amd64"};
  if (arch == "ARM64") return OSArch{"windows", "arm64"};
  return Fail(unsupported(fmt::format("architecture {}", text::Quote(f[1]))));
}

namespace {

Result<OSArch> detectPlatform(const Context& ctx, Conn& conn) {
  auto u = conn.Exec(ctx, "uname -sm");
  if (u) {
    if (auto parsed = ParseUname(u->Stdout)) return parsed;
  }
  auto w = conn.Exec(ctx, "echo %OS% %PROCESSOR_ARCHITECTURE%");
  if (!w) return Fail(Wrap(w.error(), "bootstrap: identify remote"));
  return ParseWindowsEnv(w->Stdout);
}

}  // namespace

Result<Platform> remoteFor(const Context& ctx, Conn& conn, sftpfs::FS& fs) {
  QM_ASSIGN_OR_RETURN(OSArch pa, detectPlatform(ctx, conn));
  Platform out;
  out.adapter = osFor(pa.OS);
  out.OS = pa.OS;
  out.Arch = pa.Arch;
  QM_ASSIGN_OR_RETURN(out.Home, out.adapter->Home(ctx, conn, fs));
  return out;
}

// ---- quoting and paths ----

std::string shellQuote(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string psQuote(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

std::string encodePS(std::string_view script) {
  std::string bytes;
  bytes.reserve(script.size() * 2);
  auto unit = [&](uint16_t u) {
    bytes += static_cast<char>(u & 0xFF);
    bytes += static_cast<char>(u >> 8);
  };
  while (!script.empty()) {
    auto r = text::DecodeRune(script);
    script.remove_prefix(r.size);
    char32_t c = r.rune;
    if (c >= 0x10000) {
      c -= 0x10000;
      unit(static_cast<uint16_t>(0xD800 + (c >> 10)));
      unit(static_cast<uint16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      unit(static_cast<uint16_t>(c));
    }
  }
  return hash::Base64Encode(bytes);
}

std::string psCommand(std::string_view script) {
  return "powershell -NoProfile -NonInteractive -EncodedCommand " +
         encodePS("$ProgressPreference='SilentlyContinue'; " + std::string(script));
}

std::string toSFTPPath(std::string_view p) {
  std::string out(p);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  if (out.empty() || out.front() != '/') out.insert(out.begin(), '/');
  return out;
}

std::string toShellPath(std::string_view p) {
  std::string out(p);
  if (!out.empty() && out.front() == '/') out.erase(out.begin());
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

// ---- POSIX command texts ----

// Any step before the start ends the command with a failure status: a server
// must never start outside the workspace or without its private log.
std::string LaunchCommand(const std::string& program, const std::string& workspace, const StatePaths& p) {
  return fmt::format(
      "mkdir -p {} && cd {} && rm -f {} {} && umask 077 && : >>{} && chmod 600 {} || exit 1; SX=; command -v setsid "
      ">/dev/null 2>&1 && SX=setsid; $SX nohup {} serve --addr 127.0.0.1:0 --auth token --token-file {} --port-file "
      "{} --pid-file {} </dev/null >>{} 2>&1 & echo $!",
      shellQuote(p.Dir), shellQuote(workspace), shellQuote(p.PortFile), shellQuote(p.PidFile), shellQuote(p.LogFile),
      shellQuote(p.LogFile), shellQuote(program), shellQuote(p.TokenFile), shellQuote(p.PortFile),
      shellQuote(p.PidFile), shellQuote(p.LogFile));
}

std::string ServeAliveCommand(int64_t pid, const StatePaths& p) {
  return fmt::format(
      "T={}; P={}; kill -0 {} 2>/dev/null || {{ echo 0; exit 0; }}; A=$(ps -p {} -o args= 2>/dev/null || ps -p {} -o "
      "command= 2>/dev/null); case \"$A\" in *quillmot*serve*\"$T\"*\"$P\"*) echo 1;; *) echo 0;; esac",
      shellQuote(p.TokenFile), shellQuote(p.PortFile), pid, pid, pid);
}

std::string StopCommand(int64_t pid, const StatePaths& p) {
  return fmt::format(
      "T={}; P={}; ours() {{ A=$(ps -p {} -o args= 2>/dev/null || ps -p {} -o command= 2>/dev/null); case \"$A\" in "
      "*quillmot*serve*\"$T\"*\"$P\"*) return 0;; *) return 1;; esac; }}; ours || exit 0; kill -TERM {} 2>/dev/null; "
      "for i in 1 2 3 4 5; do kill -0 {} 2>/dev/null || exit 0; ours || exit 0; sleep 1; done; ours && kill -KILL {} "
      "2>/dev/null; exit 0",
      shellQuote(p.TokenFile), shellQuote(p.PortFile), pid, pid, pid, pid, pid);
}

std::string LogsCommand(const std::string& path, int lines) {
  return fmt::format("tail -n {} {} 2>/dev/null || true", countOr200(lines), shellQuote(path));
}

std::string LocateCommand(const std::string& extra) {
  return fmt::format(
      "probe() {{ [ -n \"$1\" ] && [ -x \"$1\" ] || return 0; echo \"bin $1\"; echo \"ver $(\"$1\" --version "
      "2>/dev/null | head -n 1)\"; if \"$1\" serve --help 2>&1 | grep -q -- {}; then echo 'flag yes'; else echo 'flag "
      "no'; fi; }}; probe \"$(command -v quillmot 2>/dev/null)\"; probe {}; P=\"$(npm prefix -g 2>/dev/null)\"; if [ "
      "-n \"$P\" ]; then probe \"$P/bin/quillmot\"; fi; exit 0",
      shellQuote("port-file"), shellQuote(extra));
}

// ---- versions ----

bool looksLikeSemver(std::string_view text) {
  std::string_view core = text.substr(0, text.find('-'));
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t dot = core.find('.', i);
    std::string_view part = core.substr(i, dot == std::string_view::npos ? std::string_view::npos : dot - i);
    if (part.empty()) return false;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    i = dot + 1;
  }
  return parts >= 2;
}

Result<std::string> ParseVersion(std::string_view text) {
  for (std::string_view f : text::Fields(text)) {
    if (!f.empty() && f.front() == 'v') f.remove_prefix(1);
    if (looksLikeSemver(f)) return std::string(f);
  }
  return Failf("bootstrap: no version found in {}", text::Quote(text));
}

namespace {

std::vector<int64_t> versionSegments(std::string_view text) {
  std::string_view t = ascii::TrimSpace(text);
  if (!t.empty() && t.front() == 'v') t.remove_prefix(1);
  t = t.substr(0, t.find('-'));
  std::vector<int64_t> out;
  size_t i = 0;
  while (true) {
    size_t dot = t.find('.', i);
    std::string_view part = t.substr(i, dot == std::string_view::npos ? std::string_view::npos : dot - i);
    int64_t n = 0;
    bool digits = !part.empty();
    for (char c : part) {
      if (c < '0' || c > '9') {
        digits = false;
        break;
      }
      if (n < (int64_t{1} << 56)) n = n * 10 + (c - '0');
    }
    out.push_back(digits ? n : 0);
    if (dot == std::string_view::npos) break;
    i = dot + 1;
  }
  return out;
}

}  // namespace

int CompareVersions(std::string_view a, std::string_view b) {
  auto x = versionSegments(a), y = versionSegments(b);
  size_t n = std::max(x.size(), y.size());
  for (size_t i = 0; i < n; ++i) {
    int64_t l = i < x.size() ? x[i] : 0, r = i < y.size() ? y[i] : 0;
    if (l != r) return l < r ? -1 : 1;
  }
  return 0;
}

bool meetsMinVersion(std::string_view version, std::string_view minimum) {
  return minimum.empty() || version.empty() || CompareVersions(version, minimum) >= 0;
}

}  // namespace qm::remote::bootstrap
