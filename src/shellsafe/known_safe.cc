// Known-safe mutations judged by their arguments: what a command changes and
// whether it starts a program depends on its options and operands, never on
// its name alone.
#include <algorithm>
#include <span>
#include <unordered_set>

#include "base/ascii.h"
#include "shellsafe/shellsafe.h"
#include "shellsafe/shellsafe_internal.h"

namespace qm::shellsafe {

using namespace internal;  // NOLINT(google-build-using-namespace): the option readers

namespace {

using Args = std::vector<std::string>;

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }

// ---- sed scripts ----

class sedReader {
 public:
  explicit sedReader(std::string_view s) : s_(s) {}

  // False when the script runs or writes, or when it is not followed to its end.
  bool safe() {
    while (true) {
      skipSeparators();
      if (at_ >= s_.size()) return true;
      if (s_[at_] == '#') {
        skipToLineEnd();
        continue;
      }
      if (!address()) return false;
      skipBlanks();
      if (at_ < s_.size() && s_[at_] == ',') {
        at_++;
        skipBlanks();
        if (at_ < s_.size() && (s_[at_] == '+' || s_[at_] == '~')) at_++;
        if (!address()) return false;
        skipBlanks();
      }
      while (at_ < s_.size() && (s_[at_] == '!' || s_[at_] == ' ' || s_[at_] == '\t')) at_++;
      if (at_ >= s_.size()) return false;
      if (!command(s_[at_++])) return false;
    }
  }

 private:
  void skipBlanks() {
    while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t')) at_++;
  }
  void skipSeparators() {
    while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == ';')) at_++;
  }
  void skipToLineEnd() {
    while (at_ < s_.size() && s_[at_] != '\n') at_++;
  }
  // Up to a newline or ";" (labels and branch targets).
  void skipToCommandEnd() {
    while (at_ < s_.size() && s_[at_] != '\n' && s_[at_] != ';' && s_[at_] != '}') at_++;
  }
  void skipDigits() {
    while (at_ < s_.size() && isDigit(s_[at_])) at_++;
  }

  // A line number, "first~step", "$", "/re/" or "\cREc", with its I and M
  // flags; an absent address is fine.
  bool address() {
    if (at_ >= s_.size()) return true;
    const char c = s_[at_];
    if (isDigit(c)) {
      skipDigits();
      if (at_ < s_.size() && s_[at_] == '~') {
        at_++;
        skipDigits();
      }
      return true;
    }
    if (c == '$') {
      at_++;
      return true;
    }
    if (c == '/' || c == '\\') {
      char delim = '/';
      if (c == '\\') {
        if (at_ + 1 >= s_.size()) return false;
        delim = s_[at_ + 1];
        at_++;
      }
      at_++;
      if (!regex(delim)) return false;
      while (at_ < s_.size() && (s_[at_] == 'I' || s_[at_] == 'M')) at_++;
    }
    return true;
  }

  // A regular expression up to an unescaped delim, which a bracket
  // expression hides; at_ ends past the delim.
  bool regex(char delim) {
    while (at_ < s_.size()) {
      const char c = s_[at_];
      if (c == '\\') {
        at_ += 2;
        continue;
      }
      if (c == delim) {
        at_++;
        return true;
      }
      if (c == '[') {
        at_++;
        if (at_ < s_.size() && s_[at_] == '^') at_++;
        if (at_ < s_.size() && s_[at_] == ']') at_++;
        while (at_ < s_.size() && s_[at_] != ']') {
          if (s_[at_] == '[' && at_ + 1 < s_.size() &&
              (s_[at_ + 1] == ':' || s_[at_ + 1] == '.' || s_[at_ + 1] == '=')) {
            const char kind = s_[at_ + 1];
            const size_t close = s_.find(std::string{kind, ']'}, at_ + 2);
            if (close == std::string_view::npos) return false;
            at_ = close + 2;
            continue;
          }
          at_++;
        }
        if (at_ >= s_.size()) return false;
        at_++;
        continue;
      }
      at_++;
    }
    return false;
  }

  // Replacement or transliteration text up to an unescaped delim.
  bool plain(char delim) {
    while (at_ < s_.size()) {
      if (s_[at_] == '\\') {
        at_ += 2;
        continue;
      }
      if (s_[at_++] == delim) return true;
    }
    return false;
  }

  // The text of a, i and c: the rest of the line, continued past an
  // escaped newline.
  void text() {
    while (at_ < s_.size() && s_[at_] != '\n') {
      if (s_[at_] == '\\') at_++;
      at_++;
    }
  }

  bool command(char c) {
    switch (c) {
      case '{':
      case '}':
      case '=':
      case 'd':
      case 'D':
      case 'g':
      case 'G':
      case 'h':
      case 'H':
      case 'n':
      case 'N':
      case 'p':
      case 'P':
      case 'x':
      case 'z':
      case 'F': return true;
      case 'q':
      case 'Q':
      case 'l':
      case 'L':
        skipBlanks();
        skipDigits();
        return true;
      case ':':
      case 'b':
      case 't':
      case 'T':
      case 'v': skipToCommandEnd(); return true;
      case 'a':
      case 'i':
      case 'c': text(); return true;
      // Reading a file changes nothing.
      case 'r':
      case 'R': skipToLineEnd(); return true;
      case 's': {
        if (at_ >= s_.size()) return false;
        const char delim = s_[at_++];
        if (delim == '\\' || delim == '\n') return false;
        if (!regex(delim) || !plain(delim)) return false;
        while (at_ < s_.size()) {
          const char f = s_[at_];
          if (f == ';' || f == '\n' || f == '}' || f == '#') break;
          if (f == 'e' || f == 'w') return false;
          if (f != 'g' && f != 'p' && f != 'i' && f != 'I' && f != 'm' && f != 'M' && f != ' ' && f != '\t' &&
              !isDigit(f))
            return false;
          at_++;
        }
        return true;
      }
      case 'y': {
        if (at_ >= s_.size()) return false;
        const char delim = s_[at_++];
        return delim != '\\' && delim != '\n' && plain(delim) && plain(delim);
      }
      // e runs a command; w and W write a file; anything else is not known.
      default: return false;
    }
  }

  std::string_view s_;
  size_t at_ = 0;
};

// ---- operands ----

bool allInside(const std::vector<std::string_view>& operands, const WriteScope& scope) {
  return std::all_of(operands.begin(), operands.end(), [&](std::string_view o) { return scope.Inside(o); });
}

// The folders named by -t DIR, -tDIR and --target-directory[=]DIR.
std::vector<std::string_view> targetDirectories(const Args& args) {
  std::vector<std::string_view> out;
  for (size_t k = 0; k < args.size(); k++) {
    std::string_view a = args[k];
    if (a == "--") break;
    if (LongOptionAbbreviates(a, "--target-directory")) {
      if (size_t eq = a.find('='); eq != std::string_view::npos) {
        out.push_back(a.substr(eq + 1));
      } else if (k + 1 < args.size()) {
        out.push_back(args[++k]);
      }
    } else if (a.size() >= 2 && a[0] == '-' && a[1] != '-') {
      const size_t t = a.find_first_of("tS", 1);
      if (t == std::string_view::npos || a[t] != 't') continue;
      if (t + 1 < a.size()) {
        out.push_back(a.substr(t + 1));
      } else if (k + 1 < args.size()) {
        out.push_back(args[++k]);
      }
    }
  }
  return out;
}

// cp, mv and ln: every source, target and target folder inside.
bool copyStaysInside(const Args& args, const WriteScope& scope) {
  auto operands = GnuOperands(args, "tS", {"--target-directory", "--suffix"});
  if (operands.empty()) return false;
  return allInside(operands, scope) && allInside(targetDirectories(args), scope);
}

bool sedIsSafe(const Args& args, const WriteScope& scope) {
  std::vector<std::string_view> scripts;
  bool script_file = false, sandboxed = false, in_place = false;
  std::vector<std::string_view> operands;
  for (size_t k = 0; k < args.size(); k++) {
    std::string_view a = args[k];
    if (a == "--") {
      for (k++; k < args.size(); k++) operands.push_back(args[k]);
      break;
    }
    if (a.size() < 2 || a[0] != '-') {
      operands.push_back(a);
      continue;
    }
    if (a[1] == '-') {
      const size_t eq = a.find('=');
      auto value = [&]() -> std::string_view {
        if (eq != std::string_view::npos) return a.substr(eq + 1);
        return k + 1 < args.size() ? std::string_view(args[++k]) : std::string_view();
      };
      if (LongOptionAbbreviates(a, "--expression")) {
        scripts.push_back(value());
      } else if (LongOptionAbbreviates(a, "--file")) {
        (void)value();
        script_file = true;
      } else if (LongOptionAbbreviates(a, "--line-length")) {
        (void)value();
      } else if (LongOptionAbbreviates(a, "--in-place")) {
        in_place = true;
      } else if (LongOptionAbbreviates(a, "--sandbox")) {
        sandboxed = true;
      }
      continue;
    }
    for (size_t j = 1; j < a.size(); j++) {
      const char c = a[j];
      if (c == 'i') {
        in_place = true;  // the rest of the bundle is the backup suffix
        break;
      }
      if (c == 'e' || c == 'f' || c == 'l') {
        // Views on both sides: a string on one side would make the value a
        // temporary copy that is gone before the script is read.
        std::string_view v =
            j + 1 < a.size() ? a.substr(j + 1) : (k + 1 < args.size() ? std::string_view(args[++k]) : std::string_view());
        if (c == 'e') scripts.push_back(v);
        if (c == 'f') script_file = true;
        break;
      }
    }
  }
  if (scripts.empty() && !script_file) {
    if (operands.empty()) return false;
    scripts.push_back(operands.front());
    operands.erase(operands.begin());
  }
  // --sandbox makes sed refuse e, w and r itself.
  if (!sandboxed) {
    if (script_file) return false;
    for (auto s : scripts)
      if (SedScriptRunsOrWrites(s)) return false;
  }
  return !in_place || allInside(operands, scope);
}

// ---- git ----

// Subcommands that change only the repository and its working tree. Those
// that fetch, push, clone, change configuration or hand the work to a
// program (rebase, merge drivers, an editor) are left to the user.
const std::unordered_set<std::string_view>& gitSafeSubcommands() {
  static const std::unordered_set<std::string_view> s = {
      "add",  "apply",  "blame",  "branch",       "cat-file", "cherry",      "cherry-pick", "commit",
      "describe", "diff", "for-each-ref", "grep", "init",     "log",         "ls-files",    "ls-tree",
      "name-rev", "reflog", "reset", "restore",   "rev-list", "rev-parse",   "shortlog",    "show",
      "stash",  "status", "switch", "tag",        "whatchanged", "worktree",
  };
  return s;
}

// A commit or tag whose message the arguments give: no editor starts.
bool gitMessageGiven(std::span<const std::string> args) {
  for (const auto& a : args) {
    if (a == "--no-edit" || LongOptionAbbreviates(a, "--message") || LongOptionAbbreviates(a, "--file") ||
        LongOptionAbbreviates(a, "--reuse-message") || LongOptionAbbreviates(a, "--fixup"))
      return true;
    if (ShortBundleHas(a, 'm', "") || ShortBundleHas(a, 'F', "") || ShortBundleHas(a, 'C', "")) return true;
  }
  return false;
}

bool gitIsSafe(const Args& args, const WriteScope& scope) {
  size_t k = 0;
  for (; k < args.size(); k++) {
    std::string_view a = args[k];
    if (!a.starts_with("-")) break;
    // Configuration from the command line and another git's programs run
    // what they name.
    if (a == "-c" || a.starts_with("--config-env") || a.starts_with("--exec-path")) return false;
    if (a == "-C" || a == "--git-dir" || a == "--work-tree") {
      if (++k >= args.size() || !scope.Inside(args[k])) return false;
    } else if (a.starts_with("--git-dir=") || a.starts_with("--work-tree=")) {
      if (!scope.Inside(a.substr(a.find('=') + 1))) return false;
    } else if (a == "--namespace" || a == "--super-prefix") {
      k++;
    }
  }
  if (k >= args.size()) return false;
  const std::string sub = ascii::ToLower(args[k]);
  if (gitSafeSubcommands().count(sub) == 0) return false;
  std::span<const std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(k) + 1, args.end());
  if (sub == "commit" && !gitMessageGiven(rest)) return false;
  // A signature runs the configured signing program.
  for (const auto& a : rest)
    if (a == "-S" || a.starts_with("--gpg-sign") || ((sub == "tag") && (ShortBundleHas(a, 's', "") ||
                                                                          ShortBundleHas(a, 'u', "") ||
                                                                          LongOptionAbbreviates(a, "--sign") ||
                                                                          LongOptionAbbreviates(a, "--local-user"))))
      return false;
  // Options that write a file where they say, or hand the work to a program
  // (an editor, a pager, an external diff).
  for (size_t j = 0; j < rest.size(); j++) {
    const std::string& a = rest[j];
    if (a == "--") break;
    if (LongOptionAbbreviates(a, "--ext-diff") || LongOptionAbbreviates(a, "--open-files-in-pager") ||
        LongOptionAbbreviates(a, "--edit") || LongOptionAbbreviates(a, "--edit-description") ||
        LongOptionAbbreviates(a, "--unsafe-paths") || LongOptionAbbreviates(a, "--exec"))
      return false;
    if (a.size() >= 2 && a[0] == '-' && a[1] != '-') {
      if ((sub == "grep" && ShortBundleHas(a, 'O', "efABC")) ||
          (ascii::OneOf(sub, {"commit", "cherry-pick", "tag", "add"}) && ShortBundleHas(a, 'e', "mFCcSu")))
        return false;
      continue;
    }
    for (std::string_view option : {"--output", "--output-directory", "--separate-git-dir", "--template"}) {
      if (!LongOptionAbbreviates(a, option)) continue;
      const size_t eq = a.find('=');
      std::string_view where;
      if (eq != std::string::npos) {
        where = std::string_view(a).substr(eq + 1);
      } else if (j + 1 < rest.size()) {
        where = rest[++j];
      }
      if (!scope.Inside(where)) return false;
      break;
    }
  }
  if (sub == "tag") {
    const bool annotated = std::any_of(rest.begin(), rest.end(), [](const std::string& a) {
      return ShortBundleHas(a, 'a', "") || LongOptionAbbreviates(a, "--annotate");
    });
    if (annotated && !gitMessageGiven(rest)) return false;
  }
  if (sub == "init" || sub == "worktree") {
    for (const auto& a : rest) {
      if (a.starts_with("-") || a == "add" || a == "move" || a == "remove" || a == "lock" || a == "unlock" ||
          a == "list" || a == "prune" || a == "repair")
        continue;
      if (!scope.Inside(a)) return false;
    }
  }
  return true;
}

}  // namespace

bool SedScriptRunsOrWrites(std::string_view script) { return !sedReader(script).safe(); }

bool FieldsAreKnownSafe(const std::vector<std::string>& fields, const WriteScope& scope) {
  if (fields.empty()) return false;
  if (FieldsAreReadOnly(fields)) return true;
  if (std::any_of(fields.begin(), fields.end(), [](const std::string& f) { return HoldsDynamicText(f); }))
    return false;
  const std::string name = ExecutableBase(fields[0]);
  const Args args(fields.begin() + 1, fields.end());
  using ascii::OneOf;
  if (OneOf(name, {"cp", "mv", "ln"})) return copyStaysInside(args, scope);
  if (name == "touch") {
    auto operands = GnuOperands(args, "dtr", {"--date", "--reference", "--time"});
    return !operands.empty() && allInside(operands, scope);
  }
  if (name == "mkdir") {
    auto operands = GnuOperands(args, "m", {"--mode"});
    return !operands.empty() && allInside(operands, scope);
  }
  if (name == "sed") return sedIsSafe(args, scope);
  // Formatters that load no code of the project's: every target inside.
  if (OneOf(name, {"gofmt", "goimports", "rustfmt", "black", "ruff", "biome"}))
    return allInside(GnuOperands(args, "", {}), scope);
  if (name == "git") return gitIsSafe(args, scope);
  if (name == "command") {
    size_t k = 0;
    while (k < args.size() && ascii::EqualFold(args[k], "-p")) k++;
    if (k < args.size() && ascii::EqualFold(args[k], "-v")) return true;  // a look-up runs nothing
    if (k >= args.size() || args[k].starts_with("-")) return false;
    return FieldsAreKnownSafe(Args(args.begin() + static_cast<std::ptrdiff_t>(k), args.end()), scope);
  }
  return false;
}

}  // namespace qm::shellsafe
