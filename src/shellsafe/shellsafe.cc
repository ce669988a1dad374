/*
 * Decides whether a shell command, given as text or as split fields, only reads. Text is parsed by
 * shellparse into fields, the program and subcommand are looked up in fixed tables, and the
 * remaining arguments are then put to a test kept for that program. The two halves are separate: a
 * Classification vouches for the names only, and ArgsMakeReadOnlyCommandWrite must be asked about
 * the arguments, as FieldsAreReadOnly does. Output of a command substitution is unknown before the
 * run, so a marker string stands for it in the fields, and later steps look for that marker. The
 * last functions answer neighbouring questions about redirections and about interpreters given
 * code on their command line.
 */
#include "shellsafe/shellsafe.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <unordered_map>
#include <unordered_set>

#include "base/ascii.h"
#include "shellparse/parser.h"
#include "shellparse/shared_tree.h"
#include "shellparse/shellparse.h"
#include "shellsafe/shellsafe_internal.h"

namespace qm::shellsafe {

namespace sp = qm::shellparse;
using namespace internal;  // NOLINT(google-build-using-namespace): the option readers

namespace {

using Set = std::unordered_set<std::string_view>;

// Keys are in lower case because lookups lower the program name first. A listed program can still
// write with certain arguments (find -delete, sort -o), so a new entry that can do so also needs a
// test in writerTests.
const Set& readOnlyCommands() {
  static const Set s = {
      "cat",
      "head",
      "tail",
      "less",
      "more",
      "ls",
      "find",
      "locate",
      "which",
      "whereis",
      "type",
      "grep",
      "egrep",
      "fgrep",
      "rg",
      "echo",
      "printf",
      "pwd",
      "cd",
      "whoami",
      "id",
      "uname",
      "hostname",
      "date",
      "printenv",
      "env",
      "gofmt",
      "wc",
      "sort",
      "uniq",
      "cut",
      "tr",
      "stat",
      "file",
      "du",
      "df",
      "ps",
      "top",
      "htop",
      "diff",
      "cmp",
      "comm",
      "man",
      "info",
      "help",
      "true",
      "false",
      "test",
      "[",
      "basename",
      "dirname",
      "realpath",
      "readlink",
      "get-childitem",
      "get-content",
      "get-item",
      "get-location",
      "get-process",
      "get-command",
      "get-nettcpconnection",
      "resolve-path",
      "select-string",
      "measure-object",
      "compare-object",
  };
  return s;
}

// The second field must match an entry directly, so options placed before the subcommand are not
// skipped: "git -C dir log" looks up "-c" and is refused. For node and python the entry is an
// option rather than a subcommand.
const std::unordered_map<std::string_view, Set>& readOnlySubcommands() {
  static const std::unordered_map<std::string_view, Set> m = {
      {"git",
       {"log", "status", "diff", "show", "tag", "blame", "grep", "ls-files", "ls-tree", "rev-parse", "rev-list",
        "describe", "reflog", "shortlog", "whatchanged", "cherry", "cat-file", "for-each-ref", "name-rev"}},
      {"go", {"vet", "doc", "list", "version", "env"}},
      {"npm", {"ls", "list", "view", "info", "outdated", "audit"}},
      {"cargo", {"check", "doc", "search"}},
      {"docker", {"ps", "images", "inspect", "logs", "stats", "info", "version"}},
      {"kubectl", {"get", "describe", "logs", "explain", "api-resources", "api-versions"}},
      {"node", {"-v", "--version"}},
      {"python", {"--version"}},
      {"python3", {"--version"}},
  };
  return m;
}

// Serves two checks: the command inside a substitution must be listed here, and so must an outer
// program from readOnlyCommands that receives a substitution's output. Each entry is also in
// readOnlyCommands, which is why the nested check can pass an empty subcommand.
const Set& substitutionSafeCommands() {
  static const Set s = {
      "cat", "head",   "tail", "ls",    "grep",     "egrep", "fgrep",    "rg",      "echo",     "printf",
      "pwd", "whoami", "id",   "uname", "hostname", "wc",    "stat",     "file",    "du",       "df",
      "cmp", "comm",   "true", "false", "test",     "[",     "basename", "dirname", "realpath", "readlink",
  };
  return s;
}

// Consulted only by ClassifyWorkspaceNonMutatingCommand, so FieldsAreReadOnly still answers false
// for these names.
const Set& workspaceNonMutatingCommands() {
  static const Set s = {"test-netconnection"};
  return s;
}

// Tables are filled before any task runs.
[[maybe_unused]] const bool kTablesReady =
    (readOnlyCommands(), readOnlySubcommands(), substitutionSafeCommands(), workspaceNonMutatingCommands(), true);

// The marker may sit in the middle of a field, as in "dir/$(pwd)", so this searches within each
// field instead of comparing whole ones.
bool HasMarker(const std::vector<std::string>& fields) {
  for (const auto& f : fields)
    if (f.find(kReadOnlySubstitutionMarker) != std::string::npos) return true;
  return false;
}

using ascii::TrimSpace;

using ascii::EqualFold;

// The table lookup of resolved fields (`readOnlyFields`).
bool readOnlyFields(const std::vector<std::string>& fields) {
  if (fields.empty()) return false;
  std::string prog = ToLower(fields[0]);
  // A match here ends the lookup without regard to the second field; only programs missing from
  // this table go on to the subcommand table, where a bare "git" fails for want of a second field.
  if (readOnlyCommands().count(prog) != 0) return true;
  auto it = readOnlySubcommands().find(prog);
  return it != readOnlySubcommands().end() && fields.size() >= 2 && it->second.count(ToLower(fields[1])) != 0;
}

// The fields of one statement, with the marker in place of each substitution's output. substituted
// is true once at least one marker was written, which tells these fields apart from purely static
// ones.
struct Resolved {
  std::vector<std::string> fields;
  bool substituted = false;
};

// Declared early because the three functions call each other: a statement resolves its words, a
// word its quoted parts, and a quoted substitution its own inner statement.
std::optional<Resolved> resolvedReadOnlyStmt(const sp::Stmt& st, bool nested);

// One part inside double quotes.
bool resolvedDoubleQuotedPart(const sp::Node* p, std::string& out, bool& substituted) {
  if (const auto* l = sp::As<sp::Lit>(p)) {
    out += l->value;
    return true;
  }
  const auto* cs = sp::As<sp::CmdSubst>(p);
  // A variable expansion is no CmdSubst and ends here too, so "$HOME" inside quotes leaves the
  // whole command unresolved. Only a substitution holding exactly one statement goes on.
  if (cs == nullptr || cs->temp_file || cs->reply_var || cs->stmts.size() != 1) return false;
  auto inner = resolvedReadOnlyStmt(*cs->stmts[0], true);
  if (!inner) return false;
  // Text around the substitution is kept, so "a$(pwd)b" becomes a, the marker, then b.
  out += kReadOnlySubstitutionMarker;
  substituted = true;
  return true;
}

// Returns the word's value with markers for substitutions, or nullopt if some part can't be
// resolved. Fully static words take the first line; the loop is for the mixed ones.
std::optional<std::string> resolvedReadOnlyWord(const sp::Word* w, bool& substituted) {
  if (auto v = sp::StaticWord(w)) return v;
  std::string out;
  for (const sp::Node* p : w->parts) {
    if (const auto* q = sp::As<sp::SglQuoted>(p)) {
      out += q->value;
    } else if (const auto* l = sp::As<sp::Lit>(p)) {
      out += l->value;
    } else if (const auto* d = sp::As<sp::DblQuoted>(p)) {
      for (const sp::Node* inner : d->parts)
        if (!resolvedDoubleQuotedPart(inner, out, substituted)) return std::nullopt;
    } else {
      // An unquoted substitution lands here. The shell would split its output into any number of
      // words, so the count and position of the fields could not be known.
      return std::nullopt;
    }
  }
  return out;
}

// Resolves a statement that is one plain command from the read-only tables. Pipes, lists and
// compound commands are not a CallExpr and give nullopt. With nested false the arguments are not
// judged here; that stays with the caller.
std::optional<Resolved> resolvedReadOnlyStmt(const sp::Stmt& st, bool nested) {
  if (st.negated || st.background || st.coprocess || st.disown || !st.redirs.empty()) return std::nullopt;
  const auto* call = sp::As<sp::CallExpr>(st.cmd);
  // A leading assignment such as PATH=dir changes the environment the command runs in, so the
  // program name alone would no longer say what runs.
  if (call == nullptr || !call->assigns.empty() || call->args.empty()) return std::nullopt;
  Resolved r;
  for (const sp::Word* w : call->args) {
    auto v = resolvedReadOnlyWord(w, r.substituted);
    if (!v) return std::nullopt;
    r.fields.push_back(std::move(*v));
  }
  if (!readOnlyFields(r.fields)) return std::nullopt;
  // The caller gets only a marker for an inner command and never sees its fields, so its arguments
  // have to be judged now. For "$(hostname box)" the name passes both tables, but the operand box
  // makes the writer test answer true and the whole command is refused.
  if (nested) {
    std::string prog = ToLower(r.fields[0]);
    if (substitutionSafeCommands().count(prog) == 0) return std::nullopt;
    if (ArgsMakeReadOnlyCommandWrite(prog, "", r.fields)) return std::nullopt;
  }
  return r;
}

std::optional<Resolved> resolvedReadOnlyFields(std::string_view text) {
  auto file = sp::ParseShared(text);
  if (!file || file->stmts.size() != 1) return std::nullopt;
  return resolvedReadOnlyStmt(*file->stmts[0], false);
}

// A writing option wins over everything, even after -l. Otherwise -l allows patterns, and without
// it no plain word may appear: "git tag" and "git tag -l v1" list, while "git tag v1" counts one
// name and does not.
bool gitTagIsListing(const std::vector<std::string>& args) {
  static const Set kWriting = {"-d", "--delete", "-a", "-s", "-f", "--force", "-m", "-F"};
  bool listing = false;
  int names = 0;
  for (const auto& a : args) {
    if (a == "-l" || a == "--list") {
      listing = true;
    } else if (kWriting.count(a) != 0) {
      return false;
    } else if (!a.starts_with("-")) {
      names++;
    }
  }
  return listing || names == 0;
}

// The first word that is neither an option nor NAME=value is the program env starts: "env A=1 ls"
// is true, "env A=1" is false. An option's separate value counts as such a word too, so "env -u
// HOME" is true.
bool envRunsAProgram(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (!a.starts_with("-") && a.find('=') == std::string::npos) return true;
  return false;
}

}  // namespace

namespace internal {

// Whether arg names a long option that getopt_long would take for option:
// the name before any "=" is option itself or a prefix of it. An ambiguous
// prefix makes the program fail without running, so any prefix counts.
bool LongOptionAbbreviates(std::string_view arg, std::string_view option) {
  if (!arg.starts_with("--")) return false;
  std::string_view name = arg.substr(0, arg.find('='));
  // The size test keeps out a bare "--", which ends the options and would otherwise be a prefix of
  // every long option. For option "--output", "--out=x" is cut to "--out" and matches, while
  // "--outputs" does not.
  return name.size() > 2 && option.starts_with(name);
}

// Whether a bundle of short options ("-ro") holds letter before a letter
// that takes the rest of the bundle as its value.
bool ShortBundleHas(std::string_view arg, char letter, std::string_view value_letters) {
  if (arg.size() < 2 || arg[0] != '-' || arg[1] == '-') return false;
  for (char c : arg.substr(1)) {
    // The wanted letter is tested before value_letters, so it may itself be one of them. With
    // letter o and value letters "kStT", "-ro" matches, but "-to" does not, since there o is the
    // value of t.
    if (c == letter) return true;
    if (value_letters.find(c) != std::string_view::npos) return false;
  }
  return false;
}

// A flag of Go's flag package: -name, --name, -name=value or --name=value.
bool GoFlagIs(std::string_view arg, std::string_view name) {
  if (!arg.starts_with("-")) return false;
  arg.remove_prefix(arg.starts_with("--") ? 2 : 1);
  // The value after "=" is ignored, so "-w=false" counts as the flag w.
  return arg.substr(0, arg.find('=')) == name;
}

// The operands of a getopt-style argument list: neither options nor their
// values. required holds the short letters that take a value, long_required
// the long options that do (abbreviations count). A lone "-" is an operand,
// and everything after "--".
std::vector<std::string_view> GnuOperands(const std::vector<std::string>& args, std::string_view required,
                                          std::initializer_list<std::string_view> long_required) {
  // The result holds views into args, so args must outlive it. For uniq's "-c -f 1 in out" with
  // required "fsw", f ends its argument and the 1 is skipped, which leaves in and out.
  std::vector<std::string_view> out;
  for (size_t k = 0; k < args.size(); k++) {
    std::string_view a = args[k];
    if (a == "--") {
      for (k++; k < args.size(); k++) out.push_back(args[k]);
      break;
    }
    if (a.size() < 2 || a[0] != '-') {
      out.push_back(a);
    } else if (a[1] == '-') {
      // A value joined with "=" is part of this argument, so the next one must not be skipped.
      if (a.find('=') != std::string_view::npos) continue;
      for (auto opt : long_required)
        if (LongOptionAbbreviates(a, opt)) {
          k++;
          break;
        }
    } else {
      // The first letter that takes a value ends the bundle: whatever follows it is the value, as
      // in "-f1", and the rest must not be read as options.
      for (size_t j = 1; j < a.size(); j++) {
        if (required.find(a[j]) == std::string_view::npos) continue;
        if (j + 1 == a.size()) k++;  // the value is the next argument
        break;
      }
    }
  }
  return out;
}

bool HoldsDynamicText(std::string_view a) {
  return a.find(kReadOnlySubstitutionMarker) != std::string::npos ||
         a.find(shellparse::kDynamicArgPlaceholder) != std::string::npos;
}

}  // namespace internal

namespace {

// bash evaluates an array subscript in a variable name, command
// substitutions included: printf -v 'a[$(cmd)]' runs cmd.
bool NameEvaluates(std::string_view name) { return name.find('[') != std::string_view::npos || HoldsDynamicText(name); }

// Reads the leading options only. In printf '%s' followed by a marker, the format ends the scan at
// once, so dynamic text after it is plain data and is allowed. The name may be joined, as in
// "-vname", or be the next argument, which the ++k then steps over.
bool printfAssignsEvaluatedName(const std::vector<std::string>& args) {
  for (size_t k = 0; k < args.size(); k++) {
    const std::string& a = args[k];
    if (HoldsDynamicText(a)) return true;  // it may be an option
    if (a == "--" || !a.starts_with("-v")) return false;
    if (a.size() > 2) {
      if (NameEvaluates(std::string_view(a).substr(2))) return true;
    } else if (++k < args.size() && NameEvaluates(args[k])) {
      return true;
    }
  }
  return false;
}

// -v is looked for at every position because it may follow other parts of the expression, such as
// "!". The loop stops one short of the end since a final -v has no name after it.
bool testEvaluatesName(const std::vector<std::string>& args) {
  for (size_t k = 0; k + 1 < args.size(); k++)
    if (args[k] == "-v" && NameEvaluates(args[k + 1])) return true;
  return false;
}

// date sets the clock with -s or with an operand that is no "+FORMAT".
bool dateSetsTheClock(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (ShortBundleHas(a, 's', "dfrI") || LongOptionAbbreviates(a, "--set")) return true;
  for (auto op : GnuOperands(args, "dfrs", {"--date", "--file", "--reference", "--set"}))
    if (!op.starts_with("+")) return true;
  return false;
}

// hostname NAME, -F FILE and -b set the host name.
bool hostnameSetsTheName(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    // A lone "-" is an operand, so it counts as a name like any other plain word.
    if (a == "-" || !a.starts_with("-")) return true;
    if (ShortBundleHas(a, 'F', "") || ShortBundleHas(a, 'b', "") || LongOptionAbbreviates(a, "--file") ||
        LongOptionAbbreviates(a, "--boot"))
      return true;
  }
  return false;
}

using Args = std::vector<std::string>;
using WriterTest = bool (*)(const Args&);

bool anyArg(const Args& args, bool (*pred)(const std::string&)) { return std::any_of(args.begin(), args.end(), pred); }

// The arguments that make a reading program write a file or start a program
// of the caller's choosing, by program and subcommand ("*": every
// subcommand). Options are matched the way the program's own parser takes
// them: bundled short options, abbreviated long ones.
const std::unordered_map<std::string_view, WriterTest>& writerTests() {
  // Keys are lower case, with one blank before the subcommand. The bare program name is looked up
  // only when the subcommand is empty, so a test for a program from readOnlySubcommands must name
  // a subcommand or "*".
  static const std::unordered_map<std::string_view, WriterTest> m = {
      {"go env",
       [](const Args& a) {
         // Both flags change the stored Go settings; without them go env prints.
         return anyArg(a, [](const std::string& x) { return GoFlagIs(x, "w") || GoFlagIs(x, "u"); });
       }},
      {"go vet",
       [](const Args& a) {
         return anyArg(a, [](const std::string& x) { return GoFlagIs(x, "vettool") || GoFlagIs(x, "toolexec"); });
       }},
      {"env",
       [](const Args& a) {
         // -S splits one string into arguments, which may include a program, so it would slip past
         // a look at the separate words. u and C take values, so in "-uS" the S is a variable
         // name.
         return envRunsAProgram(a) || anyArg(a, [](const std::string& x) {
                  return ShortBundleHas(x, 'S', "uC") || LongOptionAbbreviates(x, "--split-string");
                });
       }},
      {"git *",
       [](const Args& a) {
         // The log and diff commands can write their result to a file with this option. The "*"
         // key puts the test to every git subcommand, in addition to the subcommand's own.
         return anyArg(a, [](const std::string& x) { return LongOptionAbbreviates(x, "--output"); });
       }},
      {"git tag", [](const Args& a) { return !gitTagIsListing(a); }},
      {"git reflog",
       [](const Args& a) { return !a.empty() && (a[0] == "expire" || a[0] == "delete" || a[0] == "drop"); }},
      {"git grep",
       [](const Args& a) {
         return anyArg(a, [](const std::string& x) {
           return ShortBundleHas(x, 'O', "efABCm") || LongOptionAbbreviates(x, "--open-files-in-pager");
         });
       }},
      {"find",
       [](const Args& a) {
         return anyArg(a, [](const std::string& x) {
           // find's actions are whole words with a single dash, neither bundled nor abbreviated,
           // so an exact lookup is enough.
           static const Set kWriting = {"-exec", "-execdir", "-delete",  "-ok",     "-okdir",
                                        "-fls",  "-fprint",  "-fprint0", "-fprintf"};
           return kWriting.count(x) != 0;
         });
       }},
      {"sort",
       [](const Args& a) {
         return anyArg(a, [](const std::string& x) {
           // The compress program is one that sort starts for its temporary files, so it counts
           // like an output file.
           return ShortBundleHas(x, 'o', "kStT") || LongOptionAbbreviates(x, "--output") ||
                  LongOptionAbbreviates(x, "--compress-program");
         });
       }},
      // A second operand is the output file.
      {"uniq",
       [](const Args& a) {
         // Option values must be left out of the count: "uniq -f 1 in" has one operand and only
         // reads, while "uniq in out" has two.
         return GnuOperands(a, "fsw", {"--skip-fields", "--skip-chars", "--check-chars"}).size() >= 2;
       }},
      {"gofmt", [](const Args& a) { return anyArg(a, [](const std::string& x) { return GoFlagIs(x, "w"); }); }},
      // --pre runs a program on every file searched; --pre-glob only
      // narrows it, but a configuration file may add the --pre.
      {"rg",
       [](const Args& a) {
         return anyArg(a, [](const std::string& x) {
           // Both tests are needed: "--pre" is a prefix of "--pre-glob", but "--pre-glob" does not
           // abbreviate "--pre".
           return LongOptionAbbreviates(x, "--pre") || LongOptionAbbreviates(x, "--pre-glob");
         });
       }},
      // The pager, the browser and a configuration file's programs run.
      {"man",
       [](const Args& a) {
         return anyArg(a, [](const std::string& x) {
           // P and C are themselves in this list, which works because ShortBundleHas looks for the
           // wanted letter first.
           constexpr std::string_view kValues = "CRLmMSsepPrE";
           return ShortBundleHas(x, 'P', kValues) || ShortBundleHas(x, 'H', kValues) ||
                  ShortBundleHas(x, 'C', kValues) || LongOptionAbbreviates(x, "--pager") ||
                  LongOptionAbbreviates(x, "--html") || LongOptionAbbreviates(x, "--config-file");
         });
       }},
      {"info",
       [](const Args& a) {
         return anyArg(a, [](const std::string& x) {
           return ShortBundleHas(x, 'o', "dfkn") || LongOptionAbbreviates(x, "--output") ||
                  LongOptionAbbreviates(x, "--dribble");
         });
       }},
      // -C writes a compiled magic file.
      {"file",
       [](const Args& a) {
         return anyArg(a, [](const std::string& x) {
           return ShortBundleHas(x, 'C', "eFfmP") || LongOptionAbbreviates(x, "--compile");
         });
       }},
      {"date", dateSetsTheClock},
      {"hostname", hostnameSetsTheName},
      {"printf", printfAssignsEvaluatedName},
      {"test", testEvaluatesName},
      {"[", testEvaluatesName},
      {"npm audit", [](const Args& a) { return anyArg(a, [](const std::string& x) { return x == "fix"; }); }},
      // Both build the package, running its build scripts.
      {"cargo check", [](const Args&) { return true; }},
      {"cargo doc", [](const Args&) { return true; }},
  };
  return m;
}

// Descriptor duplications such as 2>&1 are not among these; collectSafeSpans judges them by their
// word instead.
bool IsOutputOp(sp::RedirOp op) {
  switch (op) {
    case sp::RedirOp::RdrOut:
    case sp::RedirOp::AppOut:
    case sp::RedirOp::ClbOut:
    case sp::RedirOp::AppClbOut:
    case sp::RedirOp::RdrAll:
    case sp::RedirOp::RdrAllClb:
    case sp::RedirOp::AppAll:
    case sp::RedirOp::AppAllClb: return true;
    default: return false;
  }
}

// Positions count from base in text (sp::TextBase of the tree).
std::string redirectWordSource(std::string_view text, size_t base, const sp::Word* w) {
  if (w == nullptr || w->parts.empty()) return "";
  const sp::Pos start = w->parts.front()->pos;
  const sp::Pos end = w->parts.back()->end;
  if (!start.IsValid() || !end.IsValid()) return "";
  // These checks must come before the subtractions, which would wrap around for an offset below
  // base. With base 100, a word from 112 to 121 is the nine bytes starting at 12 in text.
  if (start.Offset() < base || end.Offset() < start.Offset() || end.Offset() - base > text.size()) return "";
  return std::string(TrimSpace(text.substr(start.Offset() - base, end.Offset() - start.Offset())));
}

bool isNullRedirectWord(std::string_view src) {
  return src == "/dev/null" || EqualFold(src, "$null") || EqualFold(src, "nul");
}

bool isSafeFDDupWord(std::string_view src) {
  // "-" closes the descriptor, so nothing is written anywhere.
  if (src == "-") return true;
  // all_of is true for an empty range, so without this line a word that could not be read would
  // pass as a number.
  if (src.empty()) return false;
  return std::all_of(src.begin(), src.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Byte offsets into the command text with the base already taken off; end is one past the last
// byte.
struct Span {
  size_t start, end;
};

// Collects the redirections that can be cut without changing what the command writes to files, on
// both sides of pipes, && and ||. It gives up at the first one that is not harmless, input from a
// file included, and spans is then only partly filled and must not be used.
bool collectSafeSpans(std::string_view text, size_t base, const sp::Stmt& st, std::vector<Span>& spans) {
  for (const sp::Redirect* r : st.redirs) {
    std::string target = redirectWordSource(text, base, r->word);
    bool harmless = false;
    if (IsOutputOp(r->op)) {
      harmless = isNullRedirectWord(target);
    } else if (r->op == sp::RedirOp::DplIn || r->op == sp::RedirOp::DplOut) {
      harmless = isSafeFDDupWord(target);
    }
    if (!harmless) return false;
    // The span begins at the descriptor number if there is one. Cutting only ">/dev/null" from "ls
    // 2>/dev/null" would leave the 2 behind as an argument of ls.
    size_t start = r->n != nullptr && r->n->pos.IsValid() ? r->n->pos.Offset() : r->op_pos.Offset();
    size_t end = r->end.Offset();
    if (start < base || end < start || end - base > text.size()) return false;
    spans.push_back({start - base, end - base});
  }
  if (const auto* b = sp::As<sp::BinaryCmd>(st.cmd))
    return collectSafeSpans(text, base, *b->x, spans) && collectSafeSpans(text, base, *b->y, spans);
  return true;
}

// A target whose source text can't be recovered comes back as "" and counts as a named file. Input
// redirections and duplications are ignored.
bool stmtRedirectsToNamedFile(std::string_view text, size_t base, const sp::Stmt& st) {
  for (const sp::Redirect* r : st.redirs)
    if (IsOutputOp(r->op) && !isNullRedirectWord(redirectWordSource(text, base, r->word))) return true;
  if (const auto* b = sp::As<sp::BinaryCmd>(st.cmd))
    return stmtRedirectsToNamedFile(text, base, *b->x) || stmtRedirectsToNamedFile(text, base, *b->y);
  return false;
}

bool hasShellCommandFlag(const std::vector<std::string>& args) {
  for (const auto& raw : args) {
    std::string a = ToLower(raw);
    if (a == "--") return false;
    if (a == "--command") return true;
    // Shells accept c anywhere in a bundle, so "-lc" counts. Long options such as "--norc" are
    // kept out by the second dash. The scan does not stop at a script name, so "bash run.sh -c" is
    // true as well.
    if (a.size() >= 2 && a[0] == '-' && a[1] != '-' && a.find('c', 1) != std::string::npos) return true;
  }
  return false;
}

// Arguments are lowered before the comparison, so flags must be given in lower case.
bool hasInlineFlag(const std::vector<std::string>& args, std::initializer_list<std::string_view> flags) {
  for (const auto& raw : args) {
    std::string a = ToLower(raw);
    for (auto f : flags)
      if (inlineFlagMatches(a, f)) return true;
  }
  return false;
}

}  // namespace

std::string ToLower(std::string_view s) { return ascii::ToLower(s); }

// Both separators are accepted whatever the platform: "C:\Tools\Python.EXE" and "/usr/bin/python"
// both give "python". A word that ends in a separator gives an empty string.
std::string ExecutableBase(std::string_view word) {
  size_t start = word.size();
  while (start > 0 && word[start - 1] != '/' && word[start - 1] != '\\') start--;
  std::string base = ToLower(word.substr(start));
  if (base.size() >= 4 && base.compare(base.size() - 4, 4, ".exe") == 0) base.resize(base.size() - 4);
  return base;
}

namespace {

// ClassifyReadOnlyFields without copying the fields: program and
// subcommand are set only for a read-only command.
bool classifyReadOnlyNames(const std::vector<std::string>& fields, std::string& program, std::string& subcommand) {
  if (fields.empty()) return false;
  std::string prog = ToLower(fields[0]);
  if (readOnlyCommands().count(prog) != 0) {
    // Output of unknown content may reach only the programs in substitutionSafeCommands; cat
    // "$(pwd)" goes on, find "$(pwd)" stops here.
    if (HasMarker(fields) && substitutionSafeCommands().count(prog) == 0) return false;
    program = std::move(prog);
    return true;
  }
  auto it = readOnlySubcommands().find(prog);
  if (fields.size() >= 2 && it != readOnlySubcommands().end()) {
    std::string sub = ToLower(fields[1]);
    if (it->second.count(sub) == 0) return false;
    program = std::move(prog);
    subcommand = std::move(sub);
    return true;
  }
  return false;
}

}  // namespace

// ok speaks for the program and subcommand only: {"sort", "-o", "out"} is classified with ok true.
// The fields are handed back so the caller can pass them to ArgsMakeReadOnlyCommandWrite.
Classification ClassifyReadOnlyFields(const std::vector<std::string>& fields) {
  Classification c;
  c.ok = classifyReadOnlyNames(fields, c.program, c.subcommand);
  if (c.ok) c.fields = fields;
  return c;
}

// Joins both halves: {"sort", "-o", "out", "in"} passes the name lookup, then the sort test finds
// -o, and the answer is false.
bool FieldsAreReadOnly(const std::vector<std::string>& fields) {
  std::string program, subcommand;
  return classifyReadOnlyNames(fields, program, subcommand) &&
         !ArgsMakeReadOnlyCommandWrite(program, subcommand, fields);
}

Classification ClassifyReadOnlyCommand(std::string_view command) {
  auto sf = sp::StaticFields(command);
  if (sf.reason.empty() && !sf.fields.empty()) return ClassifyReadOnlyFields(sf.fields);
  // No reason and no fields means there is no command to classify, so the result stays not ok.
  if (sf.reason.empty()) return Classification{};
  auto r = resolvedReadOnlyFields(command);
  // Markers are the one thing this second attempt adds. If none was written, StaticFields refused
  // the text for another reason, and that refusal stands.
  if (r && r->substituted) return ClassifyReadOnlyFields(r->fields);
  return Classification{};
}

Classification ClassifyWorkspaceNonMutatingCommand(std::string_view command) {
  Classification c = ClassifyReadOnlyCommand(command);
  if (c.ok) return c;
  // The failed classification carries no fields, so they are read from the text again. Only fully
  // static text is accepted on this path.
  auto sf = sp::StaticFields(command);
  if (sf.reason.empty() && !sf.fields.empty()) {
    std::string prog = ToLower(sf.fields[0]);
    if (workspaceNonMutatingCommands().count(prog) != 0) {
      c.program = std::move(prog);
      c.subcommand.clear();
      c.fields = std::move(sf.fields);
      c.ok = true;
    }
  }
  return c;
}

// True means the arguments may write or start a program. For git, log and {"git", "log",
// "--output=x"}, the first two fields are skipped, "git log" has no test, and "git *" matches the
// option. Fields too short to hold the subcommand give false, so the names need classifying first.
bool ArgsMakeReadOnlyCommandWrite(std::string_view program, std::string_view subcommand,
                                  const std::vector<std::string>& fields) {
  if (fields.empty()) return false;
  size_t skip = 1;
  if (!subcommand.empty()) {
    if (fields.size() < 2) return false;
    skip = 2;
  }
  const std::string prog = ToLower(program);
  // At most two: the subcommand's and the program's.
  std::array<WriterTest, 2> tests{};
  size_t ntests = 0;
  auto add = [&](const std::string& key) {
    if (auto it = writerTests().find(key); it != writerTests().end()) tests[ntests++] = it->second;
  };
  if (subcommand.empty()) {
    add(prog);
  } else {
    add(prog + " " + std::string(subcommand));
    add(prog + " *");
  }
  // A program without tests has no argument that is held to write, so it returns before the check
  // for dynamic text. That is how cat "$(pwd)" gets through.
  if (ntests == 0) return false;
  const Args args(fields.begin() + static_cast<std::ptrdiff_t>(std::min(skip, fields.size())), fields.end());
  // Text only known when the command runs (a loop variable, the output of a
  // read-only substitution) may be any option, so it may be a writing one.
  // printf looks at its leading arguments only and judges them itself.
  if (prog != "printf" && std::any_of(args.begin(), args.end(), HoldsDynamicText)) return true;
  // Only the first ntests slots are called; an unfilled slot is a null function pointer.
  return std::any_of(tests.begin(), tests.begin() + static_cast<std::ptrdiff_t>(ntests),
                     [&](WriterTest t) { return t(args); });
}

// Returns the command with its harmless redirections cut out, so it can be matched against the
// plain form. In "ls 2>/dev/null" the span is 3 to 14, and the "ls " left over is trimmed to "ls".
// A text that can't be parsed, or that holds some other redirection on a visited statement, gives
// nullopt.
std::optional<std::string> NormalizeBashSafeRedirectsForMatch(std::string_view command) {
  auto file = sp::ParseShared(command);
  // The body of a here-document lies apart from its operator, so cutting a single span could not
  // remove both.
  if (!file || sp::HasHereDoc(file.get())) return std::nullopt;
  std::vector<Span> spans;
  const size_t base = sp::TextBase(*file);
  for (const sp::Stmt* st : file->stmts)
    if (!collectSafeSpans(command, base, *st, spans)) return std::nullopt;
  if (spans.empty()) return std::string(command);
  // A statement's own redirections are collected before those of its two sides, so the spans need
  // not be in text order, which the copy loop relies on.
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
  std::string out;
  size_t at = 0;
  for (const Span& s : spans) {
    // Overlapping spans would make the length s.start - at wrap around, so they end the attempt.
    if (s.start < at) return std::nullopt;
    out.append(command.substr(at, s.start - at));
    at = s.end;
  }
  out.append(command.substr(at));
  std::string normalized(TrimSpace(out));
  // The text without its redirections is asked about next: the same tree
  // without them answers for it.
  if (file->stmts.size() == 1) sp::ShareStatement(normalized, file, *file->stmts[0], /*without_redirs=*/true);
  return normalized;
}

// nullopt means the text could not be parsed, which is not the same answer as false.
std::optional<bool> BashRedirectsToNamedFile(std::string_view command) {
  auto file = sp::ParseShared(command);
  if (!file) return std::nullopt;
  for (const sp::Stmt* st : file->stmts)
    if (stmtRedirectsToNamedFile(command, sp::TextBase(*file), *st)) return true;
  return false;
}

// Whether arg is flag, alone or with a value attached. "--eval" also takes "--eval=x" and
// "--eval:x"; "-c" and "/c" take anything glued on, as in "-cprint(1)"; "-command" takes
// "-command:x"; a plain word such as "eval" must be equal. The comparison is case-sensitive, so
// callers lower arg first.
bool inlineFlagMatches(std::string_view arg, std::string_view flag) {
  if (arg == flag) return true;
  if (flag.starts_with("--"))
    return arg.starts_with(std::string(flag) + "=") || arg.starts_with(std::string(flag) + ":");
  if (flag.size() == 2 && (flag[0] == '/' || flag[0] == '-')) return arg.starts_with(flag);
  if (flag.size() > 2 && flag[0] == '-') return arg.starts_with(std::string(flag) + ":");
  return false;
}

// Tells whether an interpreter is handed program text in its arguments instead of a script file.
// {"/usr/bin/python3", "-c", "print(1)"} is reduced to python3, and "-c" matches. Programs not
// named below give false.
bool ArgvCarriesInlineCode(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  const std::string base = ExecutableBase(argv[0]);
  const std::string_view prog = base;  // compared by length first
  // Copied only for an interpreter: most programs are none.
  auto args = [&] { return std::vector<std::string>(argv.begin() + 1, argv.end()); };
  using ascii::OneOf;
  if (OneOf(prog, {"python", "python3", "py", "pypy", "pypy3"})) return hasInlineFlag(args(), {"-c"});
  if (OneOf(prog, {"node", "bun"})) return hasInlineFlag(args(), {"-e", "--eval", "-p", "--print"});
  // deno takes code through a subcommand, so the word has no dash and matches only when equal.
  if (prog == "deno") return hasInlineFlag(args(), {"eval"});
  if (OneOf(prog, {"ruby", "perl", "lua", "luajit", "r", "rscript", "osascript"})) return hasInlineFlag(args(), {"-e"});
  if (prog == "php") return hasInlineFlag(args(), {"-r"});
  if (OneOf(prog, {"powershell", "pwsh"}))
    return hasInlineFlag(args(), {"-c", "-command", "-e", "-enc", "-encodedcommand"});
  if (prog == "cmd") return hasInlineFlag(args(), {"/c", "/k"});
  // Shells need their own check because c may be bundled with other letters, which
  // inlineFlagMatches would miss in "-lc".
  if (OneOf(prog, {"sh", "bash", "dash", "zsh", "ksh", "fish"})) return hasShellCommandFlag(args());
  return false;
}

}  // namespace qm::shellsafe
