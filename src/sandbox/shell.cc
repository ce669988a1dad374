/*
 * Turns one command text into the argument vector of bash or PowerShell. Shell::argv chooses the
 * flags and passes the text through normalizeNullRedirects, which copies it from left to right,
 * steps over quoted and escaped text, and elsewhere asks consumeNullRedirect whether a redirection
 * to a null device starts at the current byte. On a match the operator is kept and the target
 * becomes the one the chosen shell knows. No state is kept between calls.
 */
#include "sandbox/shell.h"

#include <array>

#include "sandbox/shell_internal.h"
#include "text/strings.h"

namespace qm::sandbox {

namespace {

// The closing semicolon ends this statement, so the caller's script can follow directly.
constexpr std::string_view kPowerShellUTF8Prefix =
    "$OutputEncoding=[Console]::OutputEncoding=[System.Text.Encoding]::UTF8;";

bool isNullRedirectWordEnd(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\r':
    case ';':
    case '&':
    case '|':
    case '<':
    case '>':
    case ')':
    case ']': return true;
    default: return false;
  }
}

// The length of the sink word at the start of s, or 0 when none is there. The
// first sink whose text is present decides, even when it then fails the word end.
size_t consumeNullSink(std::string_view s) {
  struct Sink {
    std::string_view text;
    bool fold;
  };
  static constexpr std::array<Sink, 3> kSinks{{{"/dev/null", false}, {"$null", true}, {"nul", true}}};
  for (const auto& sink : kSinks) {
    if (s.size() < sink.text.size()) continue;
    std::string_view head = s.substr(0, sink.text.size());
    bool present = sink.fold ? text::EqualFold(head, sink.text) : head == sink.text;
    if (!present) continue;
    // A sink must be a whole word: ">nullable" begins with "nul" but goes on with 'l', so the
    // target stays as it is.
    if (s.size() == sink.text.size() || isNullRedirectWordEnd(s[sink.text.size()])) return sink.text.size();
    return 0;
  }
  return 0;
}

struct NullRedirect {
  std::string_view op;  // the operator exactly as written
  size_t consumed = 0;  // operator, blanks and sink word
};

// Writes out only on success. For "2> NUL" the digit and '>' give op "2>", the blank moves i to 3,
// and the sink adds 3, so consumed is 6.
bool consumeNullRedirect(std::string_view s, NullRedirect& out) {
  size_t i = 0;
  if (s.starts_with("&>")) {
    i = 2;
  } else {
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i >= s.size() || s[i] != '>') return false;
    ++i;
  }
  if (i < s.size() && s[i] == '>') ++i;
  size_t op_end = i;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  size_t sink = consumeNullSink(s.substr(i));
  if (sink == 0) return false;
  out.op = s.substr(0, op_end);
  out.consumed = i + sink;
  return true;
}

}  // namespace

std::string_view String(ShellKind kind) { return kind == ShellKind::PowerShell ? "powershell" : "bash"; }

std::string_view shellBaseName(std::string_view path) {
  size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

std::string normalizeNullRedirects(std::string_view command, std::string_view sink) {
  std::string out;
  out.reserve(command.size());
  char quote = 0;
  size_t i = 0;
  while (i < command.size()) {
    char c = command[i];
    if (quote != 0) {
      out += c;
      // An escaped quote must not end the string. In single quotes a backslash is plain text, so
      // the quote after it still closes.
      if ((c == '\\' && quote == '"') || c == '`') {
        if (i + 1 < command.size()) out += command[i + 1];
        i += 2;
        continue;
      }
      if (c == quote) quote = 0;
      ++i;
      continue;
    }
    if (c == '"' || c == '\'') {
      out += c;
      quote = c;
      ++i;
      continue;
    }
    // Copying the escaped byte along with its escape keeps "\>" from being read as a redirection.
    // A trailing escape pushes i past the end, which just ends the loop.
    if (c == '\\' || c == '`') {
      out += c;
      if (i + 1 < command.size()) out += command[i + 1];
      i += 2;
      continue;
    }
    NullRedirect r;
    if (consumeNullRedirect(command.substr(i), r)) {
      out += r.op;
      out += sink;
      i += r.consumed;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

std::string PowerShellUTF8Script(std::string_view script) {
  std::string out(kPowerShellUTF8Prefix);
  out += script;
  return out;
}

std::vector<std::string> Shell::argv(std::string_view command) const {
  std::string exe = Path.empty() ? std::string(String(Kind)) : Path;
  if (Kind == ShellKind::PowerShell) {
    return {exe, "-NoProfile", "-NonInteractive", "-Command",
            PowerShellUTF8Script(normalizeNullRedirects(command, "$null"))};
  }
  return {exe, "-c", normalizeNullRedirects(command, "/dev/null")};
}

// For PowerShell an empty Path gives an empty base name and so false, in line with the
// "powershell" that argv then names.
bool Shell::SupportsChaining() const {
  if (Kind != ShellKind::PowerShell) return true;
  std::string base = text::ToLowerASCII(shellBaseName(Path));
  return base == "pwsh" || base == "pwsh.exe";
}

}  // namespace qm::sandbox
