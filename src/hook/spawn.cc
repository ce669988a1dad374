/*
 * Turns a hook's command, mode, shell and arguments into one ProcessForm, and turns the bytes a
 * hook printed into UTF-8 text. The mode picks the route: exec keeps program and arguments apart,
 * shell hands the text to one shell, and an empty mode without arguments tries specific command
 * shapes before it falls back to cmd.exe or bash. The builders reach shells through the
 * ShellResolvers passed in, and a failed lookup ends the build with an error.
 * normalizeWindowsHookSpawnInputForPlatform has to run before buildProcessForm, because it fills
 * in the mode and shell on which the latter branches.
 */
#include "hook/spawn.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "fileutil/encoding/encoding.h"
#include "fileutil/osfile.h"
#include "hash/base64.h"
#include "hook/normalize.h"
#include "path/path.h"
#include "platform/host.h"
#include "platform/process.h"
#include "proc/proc.h"
#include "sandbox/resolve.h"
#include "secrets/secrets.h"
#include "text/quote.h"
#include "text/strings.h"
#include "text/utf8.h"

namespace qm::hook {

namespace {

bool isWindows(std::string_view platform) { return platform == kPlatformWindows; }

bool hasAnyOf(std::string_view s, std::string_view chars) { return s.find_first_of(chars) != std::string_view::npos; }

// The extension decides, in any letter case, so "Run.CMD" counts. Such files are run by cmd.exe,
// which is why they get a raw line.
bool isWindowsBatchExecutable(std::string_view p) {
  const std::string l = text::ToLowerASCII(p);
  return l.ends_with(".cmd") || l.ends_with(".bat");
}

std::string normalizeWindowsBatchExecutable(std::string_view p) {
  return nativeSeparators(text::TrimSpace(p), kPlatformWindows);
}

// Yields one argument as it may stand in a cmd.exe line, or nothing when quoting cannot keep it
// literal: a quote would close the quoted part, % and ! can expand even within quotes, and a line
// break ends the command.
std::optional<std::string> renderWindowsBatchArg(std::string_view a) {
  if (hasAnyOf(a, "\"%!\r\n")) return std::nullopt;
  // An empty argument needs its quotes or it would vanish from the line. So "" stays as a quoted
  // empty word, "a b" gets quotes and "abc" goes in bare.
  if (a.empty() || hasAnyOf(a, " \t&|;<>()^[]{}=' +,`~")) return "\"" + std::string(a) + "\"";
  return std::string(a);
}

// Program C:\t\run.cmd with arguments "a b" and "c" gives cmd.exe /d /s /c ""C:\t\run.cmd" "a b"
// c". One argument that cannot be rendered drops the whole line.
std::optional<std::string> windowsBatchArgvCommandLine(std::string_view program, const std::vector<std::string>& args) {
  const std::string p = normalizeWindowsBatchExecutable(program);
  if (!isWindowsBatchExecutable(p) || hasAnyOf(p, "\"%!\r\n")) return std::nullopt;
  // With /s, cmd.exe strips the first and the last quote after /c and keeps the rest, so the outer
  // pair opened here and closed at the return protects the quotes around the program. /d skips
  // AutoRun commands.
  std::string line = "cmd.exe /d /s /c \"\"" + p + "\"";
  for (const std::string& a : args) {
    auto r = renderWindowsBatchArg(a);
    if (!r) return std::nullopt;
    line += " " + *r;
  }
  return line + "\"";
}

// The tail is copied unchanged into the cmd.exe line, so operators may appear only inside quotes
// and the quotes must balance: "a&b" in quotes passes, a bare a & b does not.
bool isSimpleWindowsBatchTail(std::string_view rest) {
  if (hasAnyOf(rest, "\r\n")) return false;
  bool quoted = false;
  for (char c : rest) {
    if (c == '"')
      quoted = !quoted;
    else if (!quoted && std::string_view("&();<>|").find(c) != std::string_view::npos)
      return false;
  }
  return !quoted;
}

// Handles a command that starts with a quoted batch file, such as "C:\t\run.cmd" x, which becomes
// cmd.exe /d /s /c ""C:\t\run.cmd" x". Everything else gives nothing, and the caller goes on to
// its next form.
std::optional<std::string> windowsBatchCommandLine(std::string_view command) {
  const std::string_view t = text::TrimSpace(command);
  if (!t.starts_with('"')) return std::nullopt;
  const size_t close = t.find('"', 1);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string prog = nativeSeparators(t.substr(1, close - 1), kPlatformWindows);
  if (!isWindowsBatchExecutable(prog)) return std::nullopt;
  const std::string_view rest = t.substr(close + 1);
  // Text glued to the closing quote would belong to the same word, so a blank or the end of the
  // command must follow.
  if (!rest.empty() && rest[0] != ' ' && rest[0] != '\t') return std::nullopt;
  if (!isSimpleWindowsBatchTail(rest)) return std::nullopt;
  return "cmd.exe /d /s /c \"\"" + prog + "\"" + std::string(rest) + "\"";
}

// Args stays empty because the line is already complete, including the leading cmd.exe.
ProcessForm rawCmdLine(std::string line) { return ProcessForm{"cmd.exe", {}, std::move(line)}; }

// The command travels as a single argument after -c, so bash alone splits and expands it.
Result<ProcessForm> bashC(std::string_view command, std::string_view bashPath, const ShellResolvers& shells) {
  QM_ASSIGN_OR_RETURN(std::string bash, shells.bash(bashPath));
  return ProcessForm{bash, {"-c", std::string(command)}, std::nullopt};
}

// The raw cmd.exe line of a command on Windows. Elsewhere there is no cmd.exe
// and a legacy command line is a line for the shell, so bash runs it.
Result<ProcessForm> cmdLineOrShell(std::string_view platform, std::string_view command, std::string_view bashPath,
                                   const ShellResolvers& shells) {
  if (isWindows(platform)) return rawCmdLine("cmd.exe /d /s /c \"" + std::string(command) + "\"");
  return bashC(command, bashPath, shells);
}

// Tries the batch line first, then a script run by bash, then a shell word with a command string,
// and last the program as given. Arguments stay separate items except in the batch line.
Result<ProcessForm> spawnExecCommand(std::string_view platform, std::string_view program,
                                     const std::vector<std::string>& args, std::string_view shell,
                                     std::string_view bashPath, const ShellResolvers& shells) {
  if (isWindows(platform)) {
    if (auto line = windowsBatchArgvCommandLine(program, args)) return rawCmdLine(*line);
  }
  // A plugin's exec hook whose program is a POSIX script: bash runs the script.
  if (text::EqualFold(text::TrimSpace(shell), "bash") && isPOSIXShellScriptFile(nativeSeparators(program, platform))) {
    QM_ASSIGN_OR_RETURN(std::string bash, shells.bash(bashPath));
    // The script becomes bash's first argument, so the hook's own arguments arrive in it as $1, $2
    // and so on. The path is passed as configured; the converted separators serve the file check.
    std::vector<std::string> argv{std::string(program)};
    argv.insert(argv.end(), args.begin(), args.end());
    return ProcessForm{bash, std::move(argv), std::nullopt};
  }
  // Here the program word is swapped for the resolved bash while the arguments, flag included,
  // stay as they are: sh with {-c, "ls"} becomes the bash path with {-c, "ls"}.
  if (isBarePOSIXShellWord(program) && hasCommandStringFlag(args)) {
    QM_ASSIGN_OR_RETURN(std::string bash, shells.bash(bashPath));
    return ProcessForm{bash, args, std::nullopt};
  }
  return ProcessForm{std::string(program), args, std::nullopt};
}

// The first matching form wins, so the order is part of the behaviour: the recognisers that start
// a program directly come before the general shell fallback, and moving one changes which process
// a command gets.
Result<ProcessForm> spawnLegacyCommand(std::string_view platform, std::string_view command, std::string_view bashPath,
                                       const ShellResolvers& shells) {
  if (auto e = repairableNodeEvalArgs(command)) return ProcessForm{e->program, {e->flag, e->script}, std::nullopt};
  if (auto f = repairablePowerShellFileArgs(command)) {
    return ProcessForm{(*f)[0], std::vector<std::string>(f->begin() + 1, f->end()), std::nullopt};
  }
  if (isWindows(platform)) {
    if (auto line = windowsBatchCommandLine(command)) return rawCmdLine(*line);
  }
  const SimpleFields sf = parseSimpleHookCommandFields(command);
  // More than two fields means at least a shell word, a flag and a script, as in bash -c ls.
  if (sf.ok && sf.fields.size() > 2 && isBarePOSIXShellWord(sf.fields[0])) {
    std::vector<std::string> rest(sf.fields.begin() + 1, sf.fields.end());
    if (hasCommandStringFlag(rest)) {
      QM_ASSIGN_OR_RETURN(std::string bash, shells.bash(bashPath));
      return ProcessForm{bash, std::move(rest), std::nullopt};
    }
  }
  if (auto e = directNodeEvalArgs(command)) return ProcessForm{e->program, {e->flag, e->script}, std::nullopt};
  // This choice matters on Windows, where the other branch is cmd.exe. On other platforms both
  // returns end in bashC.
  if (requiresPOSIXShell(command)) return bashC(command, bashPath, shells);
  return cmdLineOrShell(platform, command, bashPath, shells);
}

// The name is trimmed and lowercased first, so " PWSH " selects pwsh. Blank and "auto" both mean
// the default shell, and an unknown name is an error rather than a fallback.
Result<ProcessForm> spawnShellCommand(std::string_view platform, std::string_view command, std::string_view shellName,
                                      std::string_view bashPath, const ShellResolvers& shells) {
  const std::string shell = text::ToLowerASCII(text::TrimSpace(shellName));
  if (shell == "cmd") return cmdLineOrShell(platform, command, bashPath, shells);
  if (shell.empty() || shell == "auto") {
    // A batch command is settled before the default shell is looked up, so it works even where
    // that lookup would fail.
    if (isWindows(platform)) {
      if (auto line = windowsBatchCommandLine(command)) return rawCmdLine(*line);
    }
    QM_ASSIGN_OR_RETURN(sandbox::Shell def, shells.defaultShell());
    if (def.Kind == sandbox::ShellKind::PowerShell) return ProcessForm{def.Path, powerShellArgs(command), std::nullopt};
    return ProcessForm{def.Path, {"-c", std::string(command)}, std::nullopt};
  }
  if (shell == "bash") return bashC(command, bashPath, shells);
  if (shell == "pwsh" || shell == "powershell") {
    // This resolver reports absence without a reason, so the error text is made here.
    auto ps = shells.powerShell(shell);
    if (!ps) return Failf("hook requires {}, but no usable PowerShell was found", shell);
    return ProcessForm{*ps, powerShellArgs(command), std::nullopt};
  }
  return Failf("unsupported hook shell {}", text::Quote(shell));
}

// A blank path becomes the plain shell name for its kind. The PATH lookup goes first; an absolute
// path it does not find is still accepted if it names an existing file that is not a directory.
Result<std::string> resolvedHookShellPath(sandbox::ShellKind kind, std::string_view raw) {
  std::string p = text::Trimmed(raw);
  if (p.empty()) p = kind == sandbox::ShellKind::PowerShell ? "powershell" : "bash";
  if (auto found = platform::LookPath(p)) return *found;
  if (path::IsAbs(p, platform::HostPathStyle())) {
    if (auto info = fileutil::osfile::Stat(p); info && !info->is_dir) return p;
  }
  return Failf("hook shell {} is not executable", text::Quote(p));
}

// ResolveShell may answer with another kind of shell, which is no use to a POSIX hook. A wrong
// kind and an unusable path both end in the same install hint.
Result<std::string> discoverWindowsHookBash(std::string_view bashPath) {
  const sandbox::Shell sh = sandbox::ResolveShell("bash", bashPath);
  if (sh.Kind == sandbox::ShellKind::Bash) {
    if (auto p = resolvedHookShellPath(sh.Kind, sh.Path)) return *p;
  }
  return Fail(missingWindowsHookBashError());
}

// The lookup runs once per process and its failure is kept too, so a shell installed later is
// noticed only after a restart. The "unset" error is a placeholder that both paths of the lambda
// overwrite.
Result<sandbox::Shell> cachedWindowsDefaultHookShell() {
  static std::once_flag once;
  static Result<sandbox::Shell> cached = Failf("unset");
  std::call_once(once, [] {
    sandbox::Shell sh = sandbox::ResolveShell("", "");
    auto p = resolvedHookShellPath(sh.Kind, sh.Path);
    if (!p) {
      cached = Failf("hook requires a shell on Windows, but neither Git Bash nor PowerShell is usable");
      return;
    }
    // Callers start Path directly, so it must hold the checked path and not the raw one.
    sh.Path = *p;
    cached = sh;
  });
  return cached;
}

std::optional<std::string> hostPowerShell(std::string_view prefer) {
  const sandbox::Shell sh = sandbox::ResolveShell(prefer, "");
  if (sh.Kind != sandbox::ShellKind::PowerShell) return std::nullopt;
  auto p = resolvedHookShellPath(sh.Kind, sh.Path);
  if (!p) return std::nullopt;
  return *p;
}

// Tells whether the tail is the start of a multi-byte character that lacks its last bytes. E2 82
// is true, being two of the three bytes of the euro sign; E2 82 AC is complete and gives false, as
// does a lead byte UTF-8 does not allow.
bool truncatedUTF8Prefix(std::string_view tail) {
  if (tail.empty()) return false;
  const auto lead = static_cast<unsigned char>(tail[0]);
  size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF)
    need = 2;
  else if (lead >= 0xE0 && lead <= 0xEF)
    need = 3;
  else if (lead >= 0xF0 && lead <= 0xF4)
    need = 4;
  else
    return false;
  // These four leads narrow the second byte: E0 and F0 to rule out overlong forms, ED to rule out
  // surrogates, F4 to stay within U+10FFFF.
  if (lead == 0xE0) lo = 0xA0;
  if (lead == 0xED) hi = 0x9F;
  if (lead == 0xF0) lo = 0x90;
  if (lead == 0xF4) hi = 0x8F;
  if (tail.size() >= need) return false;
  if (tail.size() >= 2) {
    const auto b = static_cast<unsigned char>(tail[1]);
    if (b < lo || b > hi) return false;
  }
  if (tail.size() >= 3) {
    const auto b = static_cast<unsigned char>(tail[2]);
    if (b < 0x80 || b > 0xBF) return false;
  }
  return true;
}

}  // namespace

const ShellResolvers& HostShellResolvers() {
  // A function-local static is built once, even with concurrent callers, so the returned reference
  // stays valid until the process exits.
  static const ShellResolvers r{resolveWindowsHookBash, cachedWindowsDefaultHookShell, hostPowerShell};
  return r;
}

Error missingWindowsHookBashError() {
  return Error::New(
      "hook requires a POSIX shell on Windows, but no usable Git Bash was found; install Git for Windows or replace "
      "the POSIX shell hook with a native portable command");
}

Result<std::string> resolveWindowsHookBash(std::string_view bashPath) {
  // A configured path is resolved anew on each call; only the blank case is cached, since the
  // cache holds a single answer that would be wrong for another path.
  if (!text::TrimSpace(bashPath).empty()) return discoverWindowsHookBash(bashPath);
  static std::once_flag once;
  static Result<std::string> cached = Failf("unset");
  std::call_once(once, [] { cached = discoverWindowsHookBash(""); });
  return cached;
}

SpawnInput normalizeWindowsHookSpawnInputForPlatform(std::string_view platform, SpawnInput in) {
  // Inputs that already carry a mode or an argument list have chosen their form and pass
  // unchanged.
  if (!isWindows(platform) || !in.Mode.empty() || in.Args) return in;
  if (auto script = windowsPOSIXScriptPath(in.Command, in.Cwd, platform)) {
    std::string slashed = *script;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    // Quoting keeps a path with blanks as one word for bash: C:\h\a b.sh becomes 'C:/h/a b.sh'.
    // Mode and shell set below then lead buildProcessForm to bashC.
    in.Command = bashSingleQuote(slashed);
    in.Mode = "shell";
    in.Shell = "bash";
  }
  return in;
}

Result<ProcessForm> buildProcessForm(std::string_view platform, const SpawnInput& in, std::string_view bashPath,
                                     const ShellResolvers& shells) {
  if (in.Mode.empty()) {
    // Presence counts here, not length: an empty but given list still selects the exec form.
    if (in.Args) return spawnExecCommand(platform, in.Command, *in.Args, in.Shell, bashPath, shells);
    return spawnLegacyCommand(platform, in.Command, bashPath, shells);
  }
  if (in.Mode == "exec") {
    return spawnExecCommand(platform, in.Command, in.Args.value_or(std::vector<std::string>{}), in.Shell, bashPath,
                            shells);
  }
  if (in.Mode == "shell") return spawnShellCommand(platform, in.Command, in.Shell, bashPath, shells);
  return Failf("unsupported hook execution mode {}", text::Quote(in.Mode));
}

// The prefix makes PowerShell write UTF-8, which decodeHookOutput tries first. -EncodedCommand
// takes Base64 over UTF-16LE, so quotes and line breaks in the command need no escaping.
std::vector<std::string> powerShellArgs(std::string_view command) {
  const std::string script =
      "$OutputEncoding=[Console]::OutputEncoding=[System.Text.Encoding]::UTF8;" + std::string(command);
  const std::string utf16 = fileutil::encoding::Encode(script, fileutil::encoding::Kind::UTF16LENoBOM);
  return {"-NoProfile", "-NonInteractive", "-EncodedCommand", hash::Base64Encode(utf16)};
}

Error checkRuntimeForPlatform(std::string_view bashPath, std::string_view platform,
                              const std::function<Result<std::string>(std::string_view)>& resolveBash,
                              const HookConfig& config) {
  // The resolver is called only when both conditions hold; a default Error means no objection.
  if (!isWindows(platform) || !requiresWindowsBashForHook(config, platform)) return Error();
  auto r = resolveBash(bashPath);
  return r ? Error() : r.error();
}

std::string decodeHookOutput(std::string_view bytes, bool truncated) {
  if (bytes.empty()) return "";
  if (text::ValidUTF8(bytes)) return text::Trimmed(bytes);
  if (truncated) {
    // A cut inside a character leaves at most three of its four bytes. For "a" E2 82, one byte off
    // still leaves a broken head; two off leave "a" with a valid partial tail, so "a" is returned
    // instead of going through the conversion below.
    for (size_t k = 1; k <= 3 && k <= bytes.size(); ++k) {
      const std::string_view head = bytes.substr(0, bytes.size() - k);
      if (text::ValidUTF8(head) && truncatedUTF8Prefix(bytes.substr(bytes.size() - k))) return text::Trimmed(head);
    }
  }
  // Whatever is still invalid after conversion becomes U+FFFD, so the result is valid UTF-8.
  const std::string decoded = fileutil::encoding::DecodeToUTF8(bytes);
  return text::Trimmed(text::ToValidUTF8(decoded, "\xEF\xBF\xBD"));
}

}  // namespace qm::hook
