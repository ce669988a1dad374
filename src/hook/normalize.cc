/*
 * Brings hook commands into a form that can be started. NormalizeCommand rewrites node eval and
 * PowerShell -File commands whose quotes carry extra backslashes and returns other text as it
 * came. completePluginHookExecutionConfig turns a manifest entry into command, arguments, mode and
 * shell: it expands the plugin root, probes the disk for a shell script and quotes last.
 * requiresWindowsBashForHook reads mode and shell to tell whether a hook needs bash. Both use the
 * field splitter, which gives up on text with operators or open quotes, and the shebang probe.
 */
#include "hook/normalize.h"

#include <algorithm>
#include <fstream>

#include "fileutil/osfile.h"
#include "path/path.h"
#include "platform/host.h"
#include "shellparse/shellparse.h"
#include "text/strings.h"

namespace qm::hook {

std::string_view HostPlatform() { return "linux"; }

namespace {

// Windows rules apply when the caller names that platform, even if the host is another one.
path::PathStyle styleFor(std::string_view platform) {
  return platform == kPlatformWindows ? path::PathStyle::Windows : platform::HostPathStyle();
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A run of backslashes directly followed by a double quote; its length, or 0.
size_t escapedShellQuoteLen(std::string_view t, size_t i) {
  // Backslashes without a quote behind them give 0, so the separators in C:\tmp stay ordinary
  // text. Two backslashes and a quote give 3.
  size_t j = i;
  while (j < t.size() && t[j] == '\\') ++j;
  if (j == i || j >= t.size() || t[j] != '"') return 0;
  return j - i + 1;
}

// Compares the last path element in lower case, so /usr/bin/Node counts as node. With no separator
// the whole word is compared.
bool lastElementIs(std::string_view word, std::string_view seps, std::initializer_list<std::string_view> names) {
  const size_t cut = word.find_last_of(seps);
  const std::string base = text::ToLowerASCII(cut == std::string_view::npos ? word : word.substr(cut + 1));
  return std::find(names.begin(), names.end(), base) != names.end();
}

bool isNodeCommand(std::string_view w) { return lastElementIs(w, "/", {"node", "node.exe"}); }
bool isNodeEvalFlag(std::string_view f) { return f == "-e" || f == "--eval"; }
bool isPowerShellCommand(std::string_view w) {
  return lastElementIs(w, "/\\", {"powershell", "powershell.exe", "pwsh", "pwsh.exe"});
}

bool startsLikeJSStatement(std::string_view s) {
  for (std::string_view p : {"const ", "const\t", "let ", "let\t", "var ", "var\t", "import ", "require(", "if ", "if(",
                             "try ", "(async ", "async "}) {
    if (s.starts_with(p)) return true;
  }
  return false;
}

// Three signs must come together: a JavaScript opening, JSON.parse and a read of standard input.
// This keeps the quote repairs away from other node one-liners, whose quotes may be meant as
// written.
bool isHookStdinNodeEval(std::string_view script) {
  const std::string_view s = text::TrimSpace(script);
  if (!startsLikeJSStatement(s) || s.find("JSON.parse") == std::string_view::npos) return false;
  return s.find("readFileSync(0") != std::string_view::npos || s.find("readFileSync( 0") != std::string_view::npos ||
         s.find("process.stdin") != std::string_view::npos;
}

// The search text must not be empty, or the position would never advance and the loop would not
// end.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t i = 0;
  while (true) {
    const size_t j = s.find(from, i);
    if (j == std::string_view::npos) break;
    out.append(s.substr(i, j - i)).append(to);
    i = j + from.size();
  }
  out.append(s.substr(i));
  return out;
}

std::optional<std::string> trimDoubleQuotes(std::string_view s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return std::nullopt;
  return std::string(s.substr(1, s.size() - 2));
}
// The length check keeps the opening and closing pairs from overlapping: \"\" is the shortest
// match and gives an empty script. Escaped quotes left inside become plain ones.
std::optional<std::string> trimEscapedQuotes(std::string_view s) {
  if (s.size() < 4 || !s.starts_with("\\\"") || !s.ends_with("\\\"")) return std::nullopt;
  return replaceAll(s.substr(2, s.size() - 4), "\\\"", "\"");
}
std::optional<std::string> trimBackslashEscapedQuotes(std::string_view s) {
  if (s.size() < 6 || !s.starts_with("\\\\\"") || !s.ends_with("\\\\\"")) return std::nullopt;
  return replaceAll(s.substr(3, s.size() - 6), "\\\"", "\"");
}

// A stripped form is accepted just when the result looks like a hook script, so an unsuitable trim
// falls through to the next. The three forms open with a plain quote, one backslash and a quote,
// or two backslashes and a quote.
std::optional<std::string> repairQuotedNodeEvalScript(std::string_view script) {
  const std::string_view s = text::TrimSpace(script);
  for (auto repair : {trimDoubleQuotes, trimEscapedQuotes, trimBackslashEscapedQuotes}) {
    if (auto r = repair(s); r && isHookStdinNodeEval(*r)) return r;
  }
  return std::nullopt;
}

// Exactly three static fields are needed: program, flag and script. acceptPlain also lets through
// a script that needs no repair. If the fields do not fit, as when escaped quotes let the blanks
// split the script, the raw text is tried by escapedNodeEvalArgs.
std::optional<NodeEval> nodeEvalFromFields(std::string_view command, bool acceptPlain) {
  const auto sf = shellparse::StaticFields(command);
  if (sf.reason.empty() && sf.fields.size() == 3 && isNodeCommand(sf.fields[0]) && isNodeEvalFlag(sf.fields[1])) {
    if (auto s = repairQuotedNodeEvalScript(sf.fields[2])) return NodeEval{sf.fields[0], sf.fields[1], *s};
    if (acceptPlain && isHookStdinNodeEval(sf.fields[2])) return NodeEval{sf.fields[0], sf.fields[1], sf.fields[2]};
  }
  return escapedNodeEvalArgs(command);
}

bool plainShellFieldChar(char c) {
  return isAlnum(c) || c == '-' || c == '.' || c == '/' || c == ':' || c == '\\' || c == '_';
}

std::string shellDoubleQuote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // These four characters stay special inside double quotes; without the backslash, a $ in the
    // script would be expanded by the shell.
    if (c == '"' || c == '$' || c == '\\' || c == '`') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string shellField(std::string_view s) {
  // An empty string is quoted too, as the field would otherwise vanish from the command line.
  if (!s.empty() && std::all_of(s.begin(), s.end(), plainShellFieldChar)) return std::string(s);
  return shellDoubleQuote(s);
}

std::optional<SimpleFields> powerShellFileRepairApplies(std::string_view command) {
  SimpleFields sf = parseSimpleHookCommandFields(command);
  if (!sf.ok || sf.fields.size() <= 2 || !isPowerShellCommand(sf.fields[0])) return std::nullopt;
  // The scan starts at 1, so 0 can stand for "no -File found".
  size_t flag = 0;
  for (size_t i = 1; i < sf.fields.size(); ++i) {
    if (text::EqualFold(sf.fields[i], "-File")) {
      flag = i;
      break;
    }
  }
  if (flag == 0 || flag + 1 >= sf.fields.size()) return std::nullopt;
  // The repair needs an escaped quote in the program or behind -File; a command with ordinary
  // quoting there is left alone. escaped runs parallel to fields, so the same index fits both.
  bool escaped = sf.escaped[0];
  for (size_t i = flag + 1; i < sf.fields.size(); ++i) escaped = escaped || sf.escaped[i];
  if (!escaped) return std::nullopt;
  return sf;
}

std::string normalizeEscapedPowerShellFile(std::string_view command, const SimpleFields& sf) {
  // Offsets in quoteRuns count from the trimmed command, so the same trim is needed here. Each run
  // shrinks to one plain quote, and the text between the runs is copied unchanged.
  const std::string_view t = text::TrimSpace(command);
  std::string out;
  size_t at = 0;
  for (const auto& [pos, len] : sf.quoteRuns) {
    out.append(t.substr(at, pos - at)).push_back('"');
    at = pos + len;
  }
  out.append(t.substr(at));
  return out;
}

bool bashLongOptionNeedsOperand(std::string_view name) { return name == "init-file" || name == "rcfile"; }

bool isAbsFor(std::string_view p, std::string_view platform) { return path::IsAbs(p, styleFor(platform)); }

// An unset shell and "auto" still leave the choice open, so they may end up with bash; another
// named shell is respected.
bool windowsShellMayUsePOSIXPath(std::string_view shell) {
  const std::string s = text::ToLowerASCII(text::TrimSpace(shell));
  return s.empty() || s == "auto" || s == "bash";
}

std::string toSlash(std::string_view p) {
  std::string s(p);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

}  // namespace

std::string nativeSeparators(std::string_view p, std::string_view platform) {
  std::string s(p);
  if (platform == kPlatformWindows) std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

// Splits one plain command line into fields. Line breaks, an operator outside quotes or an
// unclosed quote give a result without ok, so callers must test ok before using fields.
// Backslashes outside quotes are literal, which keeps Windows paths whole.
SimpleFields parseSimpleHookCommandFields(std::string_view command) {
  SimpleFields out;
  const std::string_view t = text::TrimSpace(command);
  if (t.empty() || t.find_first_of("\r\n") != std::string_view::npos) return out;
  std::string cur;
  bool inField = false, escaped = false;
  // Quoted and bare pieces that touch form one field, as inField is reset just here. It also lets
  // "" yield an empty field instead of none.
  auto endField = [&] {
    if (!inField) return;
    out.fields.push_back(std::move(cur));
    out.escaped.push_back(escaped);
    cur.clear();
    inField = escaped = false;
  };
  size_t i = 0;
  while (i < t.size()) {
    const char c = t[i];
    if (isBlank(c)) {
      endField();
      ++i;
      continue;
    }
    if (c == '&' || c == ';' || c == '<' || c == '>' || c == '|') return SimpleFields{};
    // Must come before the plain quote test, or the backslashes would be taken as text and the
    // quote as an opening one. Up to the next escaped quote everything is literal, blanks and
    // operators included.
    if (size_t len = escapedShellQuoteLen(t, i)) {
      inField = escaped = true;
      out.quoteRuns.emplace_back(i, len);
      i += len;
      while (true) {
        if (i >= t.size()) return SimpleFields{};
        if (size_t l2 = escapedShellQuoteLen(t, i)) {
          out.quoteRuns.emplace_back(i, l2);
          i += l2;
          break;
        }
        cur += t[i++];
      }
      continue;
    }
    if (c == '"' || c == '\'') {
      inField = true;
      ++i;
      while (true) {
        if (i >= t.size()) return SimpleFields{};
        const char d = t[i];
        if (d == c) {
          ++i;
          break;
        }
        // Inside double quotes a backslash is dropped just before these characters; in single
        // quotes it always stays.
        if (c == '"' && d == '\\' && i + 1 < t.size() &&
            std::string_view("\n\"$\\`").find(t[i + 1]) != std::string_view::npos) {
          cur += t[i + 1];
          i += 2;
          continue;
        }
        cur += d;
        ++i;
      }
      continue;
    }
    cur += c;
    inField = true;
    ++i;
  }
  endField();
  out.ok = true;
  return out;
}

// Works on the raw text with fixed prefixes, since blanks in a script with escaped quotes would
// break it into many fields. The first matching prefix settles the result, even when the script is
// then rejected.
std::optional<NodeEval> escapedNodeEvalArgs(std::string_view command) {
  const std::string_view t = text::TrimSpace(command);
  for (std::string_view prefix : {"node -e ", "node --eval ", "node.exe -e ", "node.exe --eval "}) {
    if (!t.starts_with(prefix)) continue;
    auto script = trimEscapedQuotes(text::TrimSpace(t.substr(prefix.size())));
    if (!script || !isHookStdinNodeEval(*script)) return std::nullopt;
    // The prefix also supplies the parts: "node --eval " is cut at index 4 into node and --eval.
    const size_t blank = prefix.find(' ');
    return NodeEval{std::string(prefix.substr(0, blank)), std::string(text::TrimSpace(prefix.substr(blank))), *script};
  }
  return std::nullopt;
}

// Gives a result just when the quotes needed repair; directNodeEvalArgs also accepts a script that
// is fine as it stands.
std::optional<NodeEval> repairableNodeEvalArgs(std::string_view command) { return nodeEvalFromFields(command, false); }
std::optional<NodeEval> directNodeEvalArgs(std::string_view command) { return nodeEvalFromFields(command, true); }

std::string renderNodeEvalCommand(const NodeEval& e) {
  return shellField(e.program) + " " + shellField(e.flag) + " " + shellDoubleQuote(e.script);
}

std::optional<std::vector<std::string>> repairablePowerShellFileArgs(std::string_view command) {
  auto sf = powerShellFileRepairApplies(command);
  if (!sf) return std::nullopt;
  return sf->fields;
}

// At most one repair is applied. A command that no repair recognises comes back unchanged, outer
// blanks included.
std::string NormalizeCommand(std::string_view command) {
  if (auto e = repairableNodeEvalArgs(command)) return renderNodeEvalCommand(*e);
  if (auto e = escapedNodeEvalArgs(command)) return renderNodeEvalCommand(*e);
  if (auto sf = powerShellFileRepairApplies(command)) return normalizeEscapedPowerShellFile(command, *sf);
  return std::string(command);
}

bool isBarePOSIXShellWord(std::string_view word) {
  const std::string_view w = text::TrimSpace(word);
  // A path names one particular program, so just a bare word counts: bash does, /bin/bash does
  // not.
  if (w.find_first_of("/\\:") != std::string_view::npos) return false;
  const std::string l = text::ToLowerASCII(w);
  return l == "sh" || l == "sh.exe" || l == "bash" || l == "bash.exe";
}

// Walks the arguments as bash reads its options and stops at the first operand, so {"run.sh",
// "-c"} is false. A -c needs an argument after it. In {"-o", "pipefail", "-c", "x"} the -o
// consumes pipefail, and the -c then gives true.
bool hasCommandStringFlag(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-" || a == "--" || !a.starts_with("-")) return false;
    if (a.starts_with("--")) {
      const std::string_view opt = std::string_view(a).substr(2);
      if (opt.find('=') == std::string_view::npos && bashLongOptionNeedsOperand(opt)) {
        if (++i >= args.size()) return false;
      }
      continue;
    }
    for (size_t j = 1; j < a.size(); ++j) {
      if (a[j] == 'c') return i + 1 < args.size();
      if (a[j] == 'o' || a[j] == 'O') {
        // As the last letter, o takes the next argument as its operand; otherwise the rest of this
        // word is skipped.
        if (j == a.size() - 1 && ++i >= args.size()) return false;
        break;
      }
    }
  }
  return false;
}

// Looks for syntax such as single quotes, expansions, substitutions and here-documents. Text that
// does not parse as bash gives false.
bool requiresPOSIXShell(std::string_view command) {
  auto file = shellparse::ParseBash(command);
  if (!file) return false;
  bool found = false;
  shellparse::Walk(&*file, [&](shellparse::Node& n) {
    using shellparse::Kind;
    switch (n.kind) {
      case Kind::SglQuoted:
      case Kind::ArithmExp:
      case Kind::CmdSubst:
      case Kind::ProcSubst:
      case Kind::ParamExp: found = true; break;
      case Kind::Redirect: {
        const auto op = static_cast<shellparse::Redirect&>(n).op;
        if (op == shellparse::RedirOp::Hdoc || op == shellparse::RedirOp::DashHdoc ||
            op == shellparse::RedirOp::WordHdoc) {
          found = true;
        }
        break;
      }
      default: break;
    }
    // Returning false once something is found keeps the walk from descending further.
    return !found;
  });
  return found;
}

// Decides by the first line of the file and not by its extension, except that .cmd and .bat are
// refused at once. A missing or irregular file gives false.
bool isPOSIXShellScriptFile(std::string_view rawPath) {
  const std::string p = text::Trimmed(rawPath);
  if (p.empty()) return false;
  const std::string lower = text::ToLowerASCII(p);
  if (lower.ends_with(".cmd") || lower.ends_with(".bat")) return false;
  auto info = fileutil::osfile::Stat(p);
  if (!info || !info->is_regular) return false;
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  char buf[512];
  in.read(buf, sizeof buf);
  // A file shorter than the buffer puts the stream in a failed state, so gcount and not the stream
  // tells how much is valid.
  const std::string_view head(buf, static_cast<size_t>(in.gcount()));
  if (head.size() <= 2 || !head.starts_with("#!")) return false;
  std::string_view line = head.substr(2);
  line = line.substr(0, line.find('\n'));
  // Each word is tested, so "#!/usr/bin/env bash" matches on its second word. Quotes, folders and
  // .exe are stripped first, which reduces "C:\Git\bin\bash.exe" in quotes to bash.
  for (std::string_view word : text::Fields(text::TrimSpace(line))) {
    std::string w = text::ToLowerASCII(word);
    while (!w.empty() && (w.front() == '"' || w.front() == '\'')) w.erase(0, 1);
    while (!w.empty() && (w.back() == '"' || w.back() == '\'')) w.pop_back();
    w = toSlash(w);
    if (const size_t cut = w.rfind('/'); cut != std::string::npos) w = w.substr(cut + 1);
    if (w.ends_with(".exe")) w.resize(w.size() - 4);
    if (w == "sh" || w == "ksh" || w == "zsh" || w == "bash" || w == "dash") return true;
  }
  return false;
}

// Tries the whole text as a path first, so an absolute path with unquoted blanks is found, then
// the text without its outer quotes, then a single field joined to base if relative. A script
// followed by arguments has more than one field and gives nothing.
std::optional<std::string> windowsPOSIXScriptPath(std::string_view command, std::string_view base,
                                                  std::string_view platform) {
  const path::PathStyle style = styleFor(platform);
  const std::string_view t = text::TrimSpace(command);
  if (const std::string p = nativeSeparators(t, platform); isAbsFor(p, platform) && isPOSIXShellScriptFile(p)) {
    return path::Clean(p, style);
  }
  if (t.size() >= 2 && (t.front() == '"' || t.front() == '\'') && t.back() == t.front()) {
    const std::string p = nativeSeparators(t.substr(1, t.size() - 2), platform);
    if (isAbsFor(p, platform) && isPOSIXShellScriptFile(p)) return path::Clean(p, style);
  }
  const SimpleFields sf = parseSimpleHookCommandFields(t);
  if (sf.ok && sf.fields.size() == 1) {
    std::string p = nativeSeparators(sf.fields[0], platform);
    if (!isAbsFor(p, platform) && !text::TrimSpace(base).empty()) p = path::Join({base, p}, style);
    if (isPOSIXShellScriptFile(p)) return path::Clean(p, style);
  }
  return std::nullopt;
}

// A single quote cannot be escaped inside single quotes, so it closes the string, adds an escaped
// quote and reopens: it's becomes 'it'\''s'.
std::string bashSingleQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string expandPluginRoot(std::string_view text, std::string_view root) {
  static constexpr std::string_view kTokens[] = {"${CLAUDE_PLUGIN_ROOT}", "$CLAUDE_PLUGIN_ROOT",
                                                 "%CLAUDE_PLUGIN_ROOT%",  "${QUILLMOT_PLUGIN_ROOT}",
                                                 "$QUILLMOT_PLUGIN_ROOT", "%QUILLMOT_PLUGIN_ROOT%"};
  if (text.find("PLUGIN_ROOT") == std::string_view::npos) return std::string(text);
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    bool matched = false;
    for (std::string_view tok : kTokens) {
      if (text.substr(i).starts_with(tok)) {
        const bool bare = tok[0] == '$' && tok[1] != '{';
        const size_t after = i + tok.size();
        // The bare $ form must end where the variable name ends, so $CLAUDE_PLUGIN_ROOT_DIR is
        // left as it is. Braces and percent signs mark their own end.
        if (bare && after < text.size() && (isAlnum(text[after]) || text[after] == '_')) continue;
        out.append(root);
        i = after;
        matched = true;
        break;
      }
    }
    if (!matched) out += text[i++];
  }
  return out;
}

// For root /p and the entry hooks/run.sh with a bash shebang and no arguments, an empty mode
// becomes "shell" with bash, the command is joined to /p/hooks/run.sh and finally put in single
// quotes.
ExecutionConfig completePluginHookExecutionConfig(std::string_view root, std::string_view platform,
                                                  std::string_view mode, const pluginpkg::Hook& entry) {
  const path::PathStyle style = styleFor(platform);
  ExecutionConfig out;
  out.ExecutionMode = std::string(mode);
  out.Shell = entry.Shell;
  // This absolute form serves the script probe alone; the command itself is expanded again below,
  // once the shell is known.
  std::string candidate = expandPluginRoot(entry.Command, root);
  if (!candidate.empty() && !isAbsFor(nativeSeparators(candidate, platform), platform)) {
    candidate = path::Join({root, nativeSeparators(candidate, platform)}, style);
  }
  bool scriptMode = false;
  if (out.ExecutionMode.empty() && !entry.ArgsSet && isPOSIXShellScriptFile(candidate)) {
    out.Shell = "bash";
    out.ExecutionMode = "shell";
    scriptMode = true;
  }
  const bool shellBash = out.ExecutionMode == "shell" && text::EqualFold(text::TrimSpace(out.Shell), "bash");
  // Bash would read backslashes in the root as escapes, so it gets forward slashes.
  out.Command = expandPluginRoot(entry.Command, shellBash ? toSlash(root) : std::string(root));
  const bool claudeExec = out.ExecutionMode == "exec" && entry.PayloadFormat == "claude";
  // A relative command is anchored at the root, except shell text, which is no path, and a
  // "claude" exec hook, whose program name stays as written.
  if ((out.ExecutionMode != "shell" || scriptMode) && !claudeExec && !out.Command.empty() &&
      !isAbsFor(nativeSeparators(out.Command, platform), platform)) {
    out.Command = path::Join({root, nativeSeparators(out.Command, platform)}, style);
  }
  if (out.ExecutionMode.empty()) {
    out.Command = NormalizeCommand(out.Command);
  } else if (windowsShellMayUsePOSIXPath(out.Shell)) {
    if (auto script = windowsPOSIXScriptPath(out.Command, root, platform)) {
      out.Shell = "bash";
      // An exec hook keeps the plain path: its builder hands the script and
      // the arguments to bash, as a quoted program name could not start.
      out.Command = out.ExecutionMode == "exec" ? *script : bashSingleQuote(toSlash(*script));
    }
  }
  if (entry.ArgsSet) {
    // Argv is set even when the list is empty, since a present but empty list differs from none.
    out.Argv.emplace();
    for (const std::string& a : entry.Args) out.Argv->push_back(expandPluginRoot(a, root));
  }
  return out;
}

ExecutionConfig pluginHookExecutionConfigForPlatform(std::string_view root, std::string_view platform,
                                                     const pluginpkg::Hook& entry) {
  // Given arguments win over the shell flag.
  const std::string_view mode = entry.ArgsSet ? "exec" : entry.ShellCommand ? "shell" : "";
  return completePluginHookExecutionConfig(root, platform, mode, entry);
}

// An exec hook needs bash for a bare shell name with a command string; a shell hook when it names
// bash or, with no fixed shell, points to a script. An unknown mode gives false.
bool requiresWindowsBashForHook(const HookConfig& c, std::string_view platform) {
  if (c.ExecutionMode == "shell") {
    const std::string shell = text::ToLowerASCII(text::TrimSpace(c.Shell));
    if (shell == "bash") return true;
    if (shell.empty() || shell == "auto") return windowsPOSIXScriptPath(c.Command, c.Cwd, platform).has_value();
    return false;
  }
  if (c.ExecutionMode == "exec" || (c.ExecutionMode.empty() && c.Argv)) {
    return isBarePOSIXShellWord(c.Command) && hasCommandStringFlag(c.Argv.value_or(std::vector<std::string>{}));
  }
  if (!c.ExecutionMode.empty()) return false;
  if (windowsPOSIXScriptPath(c.Command, c.Cwd, platform)) return true;
  // Catches a typed call such as bash -lc "make test", which has three fields. If splitting fails,
  // the syntax check below decides.
  const SimpleFields sf = parseSimpleHookCommandFields(c.Command);
  if (sf.ok && sf.fields.size() > 2 && isBarePOSIXShellWord(sf.fields[0]) &&
      hasCommandStringFlag(std::vector<std::string>(sf.fields.begin() + 1, sf.fields.end()))) {
    return true;
  }
  return requiresPOSIXShell(c.Command);
}

}  // namespace qm::hook
