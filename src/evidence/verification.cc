/*
 * Decides from shell text alone whether a command is a check such as a test, lint or type-check
 * run. Whole commands are split into top-level segments, each segment is stripped of harmless
 * redirections and reduced to static words, and bashSegmentIsVerification judges those words. That
 * function first applies the rejections common to all programs, then hands the arguments to a rule
 * for the program's family. Text that can't be split or reduced to static words is not recognised.
 * The only shared state is a constant set of flag names.
 */
#include "evidence/verification.h"

#include <algorithm>
#include <initializer_list>

#include "shellparse/shellparse.h"
#include "shellsafe/shellsafe.h"
#include "text/strings.h"

namespace qm::evidence {

namespace {

using Set = std::unordered_set<std::string_view>;

// Compares exactly, so callers must lower-case the word first wherever case shouldn't matter.
bool In(std::string_view s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// Ignores case, so raw words can be passed. The rules below choose between this and an exact
// comparison word by word: "npm TEST" is accepted but "go TEST" is not.
bool FoldIn(std::string_view s, std::initializer_list<std::string_view> set) {
  return std::any_of(set.begin(), set.end(), [&](std::string_view w) { return text::EqualFold(s, w); });
}

// Lower-cased, cut at the first "=".
std::string FlagName(std::string_view arg) {
  // Leading dashes are kept: "-CoverProfile=c.out" becomes "-coverprofile". A caller's list must
  // therefore spell the dashes, or the caller must strip them first.
  std::string lower = text::ToLower(arg);
  if (size_t eq = lower.find('='); eq != std::string::npos) lower.resize(eq);
  return lower;
}

std::string_view StripDashes(std::string_view s) {
  while (!s.empty() && s.front() == '-') s.remove_prefix(1);
  return s;
}

std::string_view DropTestPrefix(std::string_view name) {
  // Go test binaries take their flags with a "test." prefix, so "test.trace" and "trace" have to
  // compare equal. A bare "test." becomes empty and matches no flag.
  if (name.size() > 4 && name.starts_with("test.")) name.remove_prefix(5);
  return name;
}

// Filled before any task runs.
[[maybe_unused]] const bool kFlagsReady = (writeOutputFlags(), true);

// The subcommand must be the first argument and lower case. "vet" is accepted before the flag
// scan, which concerns go test only.
bool goSegmentIsVerification(const Fields& args) {
  if (args.empty()) return false;
  if (args[0] == "vet") return true;
  if (args[0] != "test") return false;
  return std::none_of(args.begin() + 1, args.end(), [](const std::string& a) { return goTestFlagWritesFile(a); });
}

// The verb must come first, so "npm --silent test" is refused. A script name counts only after a
// literal "run", and "typecheck" only in that form: "npm run typecheck" passes, "npm typecheck"
// doesn't.
bool packageManagerSegmentIsVerification(const Fields& args) {
  if (args.empty()) return false;
  if (FoldIn(args[0], {"test", "check", "lint", "clippy"})) return true;
  return args.size() >= 2 && args[0] == "run" && FoldIn(args[1], {"test", "check", "lint", "typecheck"});
}

// "cargo run" builds and runs a program (its next word names the program, not
// a script): only the checking subcommands count.
bool cargoSegmentIsVerification(const Fields& args) {
  return !args.empty() && FoldIn(args[0], {"test", "check", "lint", "clippy"});
}

// "swift test" with a help, version or listing option runs no tests, so it proves nothing. Dashes
// are stripped but not required, so a bare word such as "help" disqualifies the command too.
bool swiftSegmentIsVerification(const Fields& args) {
  if (args.empty() || args[0] != "test") return false;
  for (size_t k = 1; k < args.size(); k++) {
    // The copy into a string is needed: StripDashes returns a view into the temporary made by
    // ToLower, which is gone once this statement ends.
    std::string name(StripDashes(text::ToLower(args[k])));
    if (size_t eq = name.find('='); eq != std::string::npos) name.resize(eq);
    if (In(name, {"h", "l", "help", "version", "list-tests"})) return false;
  }
  return true;
}

}  // namespace

// Entries must be lower case and without leading dashes, because hasWriteOutputFlag brings each
// argument to that form before the lookup. The set holds views, which stay valid because they
// point at string literals. It is built on the first call and doesn't change afterwards.
const std::unordered_set<std::string_view>& writeOutputFlags() {
  static const Set s = {
      "snapshot-update",
      "updatesnapshot",
      "junitxml",
      "junit-xml",
      "junitfile",
      "jsonfile",
      "coverprofile",
      "cpuprofile",
      "memprofile",
      "blockprofile",
      "mutexprofile",
      "testlogfile",
      "gocoverdir",
      "outputfile",
      "report-log",
      "xunit-output",
      "scratch-path",
      "build-path",
      "cache-path",
      "event-stream-output-path",
      "experimental-event-stream-output",
      "attachments-path",
      "experimental-attachments-path",
  };
  return s;
}

std::string verificationProgramName(std::string_view word) {
  // Both separators count on every platform: "/usr/local/go/bin/go" gives "go". An extension is
  // kept, so "go.exe" is not taken for "go".
  if (size_t sep = word.find_last_of("/\\"); sep != std::string_view::npos) word.remove_prefix(sep + 1);
  // After the cut above, a drive prefix is left only when no separator follows it, as in "C:go",
  // which becomes "go".
  if (word.size() >= 2 && word[1] == ':' && ((word[0] >= 'a' && word[0] <= 'z') || (word[0] >= 'A' && word[0] <= 'Z')))
    word.remove_prefix(2);
  return text::ToLower(word);
}

bool goTestFlagWritesFile(std::string_view arg) {
  std::string name = FlagName(arg);
  // Without a dash the word is a package or a flag's value, so a plain "c" must not be read as the
  // -c flag.
  if (!name.starts_with("-")) return false;
  std::string_view rest = StripDashes(name);
  if (rest.empty()) return false;
  rest = DropTestPrefix(rest);
  // The names must match in full, so "-count=1" is not mistaken for "-c". Compared with the shared
  // set, this list adds c, o, trace and artifacts, which are too short or too general to refuse
  // for every program.
  return In(rest, {"c", "o", "trace", "artifacts", "cpuprofile", "gocoverdir", "memprofile", "testlogfile",
                   "blockprofile", "coverprofile", "mutexprofile"});
}

bool hasWriteOutputFlag(const Fields& args) {
  for (const auto& a : args) {
    if (!a.starts_with("-") || StripDashes(a).empty()) continue;
    // This string owns the text that the view n below points into, so it must not be changed once
    // n is taken.
    std::string name(StripDashes(a));
    if (size_t eq = name.find('='); eq != std::string::npos) name.resize(eq);
    name = text::ToLower(name);
    std::string_view n = DropTestPrefix(name);
    if (writeOutputFlags().count(n) != 0) return true;
    // Some tools accept dotted sub-options, so the part before the first dot is looked up as well:
    // "--junit-xml.x=1" becomes "junit-xml.x", then "junit-xml". The "test." prefix has to be gone
    // by now, or "test.coverprofile" would be cut to "test" and missed.
    if (size_t dot = n.find('.');
        dot != std::string_view::npos && dot > 0 && writeOutputFlags().count(n.substr(0, dot)) != 0)
      return true;
  }
  return false;
}

bool tscFlagDisqualifiesVerification(std::string_view arg) {
  // These options either write files, keep tsc running, or make it do something other than check,
  // such as printing help. Dashes are part of the comparison, and values are already cut, so
  // "--tsBuildInfoFile=x" matches.
  return In(FlagName(arg), {"-h", "-v", "-w", "-?", "-b", "--all", "--help", "--init", "--build", "--clean", "--watch",
                            "--nocheck", "--version", "--showconfig", "--generatetrace", "--listfilesonly",
                            "--tsbuildinfofile", "--generatecpuprofile"});
}

// Plain tsc emits output, so an explicit --noEmit is required. The scan continues after finding it
// because a later argument can still undo it: "--noEmit --watch" sets the result at the first word
// and returns false at the second.
bool tscSegmentIsVerification(const Fields& args) {
  bool result = false;
  for (size_t k = 0; k < args.size(); k++) {
    if (tscFlagDisqualifiesVerification(args[k])) return false;
    const std::string a = text::ToLower(args[k]);
    if (a == "--noemit") {
      // The value may also be a separate word, so "--noEmit false" must be caught by looking one
      // argument ahead.
      if (k + 1 < args.size() && text::EqualFold(args[k + 1], "false")) return false;
      result = true;
    } else if (a == "--noemit=true") {
      result = true;
    } else if (a == "--noemit=false") {
      return false;
    }
  }
  return result;
}

std::optional<std::string> npxRunnerName(std::string_view arg) {
  // A slash means a path or a scoped package, whose last part says nothing sure about which
  // program runs, so neither is reduced to a runner name.
  if (arg.empty() || arg.find_first_of("/\\") != std::string_view::npos) return std::nullopt;
  std::string lower = text::ToLower(arg);
  if (lower.starts_with("@")) return std::nullopt;
  size_t at = lower.rfind('@');
  // "Jest" gives "jest" here. With a version, "eslint@^8.57.0" splits at the "@" into "eslint" and
  // "^8.57.0", and only the name is returned.
  if (at == std::string::npos) return lower;
  std::string_view version = std::string_view(lower).substr(at + 1);
  if (version.empty()) return std::nullopt;
  // Only characters of a plain version, range or tag are let through. The text is already lower
  // case, so A to Z needs no test, while something like "jest@>=29" is refused.
  for (char c : version) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-' || c == '*' ||
              c == '^' || c == '_' || c == '~';
    if (!ok) return std::nullopt;
  }
  // Comes after the last use of version, which is a view into this same string.
  lower.resize(at);
  return lower;
}

bool npxSegmentIsVerification(const Fields& args) {
  // Options before the runner are refused because the first word is taken as the runner: "npx
  // --yes jest" is not recognised.
  if (args.empty() || args[0].starts_with("-")) return false;
  auto runner = npxRunnerName(args[0]);
  if (!runner) return false;
  const Fields rest(args.begin() + 1, args.end());
  // Returns before the flag scan below, since tsc has its own list of disqualifying options.
  if (*runner == "tsc") return tscSegmentIsVerification(rest);
  // Prettier only reports problems when asked to; without one of these options it prints formatted
  // text.
  if (*runner == "prettier") {
    bool checking = std::any_of(rest.begin(), rest.end(), [](const std::string& a) {
      return FoldIn(a, {"--check", "-c", "--list-different"});
    });
    if (!checking) return false;
  } else if (!In(*runner, {"ava", "jest", "mocha", "eslint", "vitest"})) {
    return false;
  }
  for (const auto& a : rest) {
    std::string name = FlagName(a);
    // Snapshots, caches and coverage reports are files. Values are cut before the comparison, so
    // "--coverage=false" is refused as well.
    if (In(name, {"-o", "-u", "--update", "--output-file", "--cache-location", "--updatesnapshot", "--update-snapshots",
                  "--coverage"}) ||
        name.starts_with("--coverage."))
      return false;
  }
  return true;
}

bool nodeTestFlagWritesFile(std::string_view arg) {
  return In(FlagName(arg), {"--prof", "--cpu-prof", "--heap-prof", "--perf-prof", "--tls-keylog", "--perf-basic-prof",
                            "--report-on-signal", "--localstorage-file", "--redirect-warnings", "--heapsnapshot-signal",
                            "--test-rerun-failures", "--report-on-fatalerror", "--trace-events-enabled",
                            "--test-update-snapshots", "--report-uncaught-exception", "--test-reporter-destination",
                            "--heapsnapshot-near-heap-limit", "--perf-basic-prof-only-functions"});
}

bool nodeSegmentIsVerification(const Fields& args) {
  if (args.empty()) return false;
  if (args[0] == "--test")
    return std::none_of(args.begin() + 1, args.end(), [](const std::string& a) { return nodeTestFlagWritesFile(a); });
  // After --check only file names may follow, plus "-" for standard input. Any other option is
  // refused, so "node --check --trace-warnings app.js" fails.
  if (args[0] == "--check" || args[0] == "-c")
    return std::none_of(args.begin() + 1, args.end(),
                        [](const std::string& a) { return a.starts_with("-") && a != "-"; });
  return false;
}

bool mypyFlagWritesReport(std::string_view arg) {
  std::string name = FlagName(arg);
  // Matches the whole family by its ending, such as "--html-report". The second dash can serve
  // both tests, so "--report" alone matches too.
  return name.starts_with("--") && name.ends_with("-report");
}

bool bashSegmentIsVerification(const Fields& fields) {
  if (fields.empty()) return false;
  const std::string prog = verificationProgramName(fields[0]);
  const Fields args(fields.begin() + 1, fields.end());
  // Runs before the program is looked at, so it holds for every family. Because case is ignored,
  // "pytest -W error" is refused along with "-w".
  for (const auto& a : args) {
    if (FoldIn(a, {"--fix", "--write", "-w", "--update", "-u"})) return false;
  }
  if (hasWriteOutputFlag(args)) return false;
  if (prog == "go") return goSegmentIsVerification(args);
  if (In(prog, {"npm", "pnpm", "yarn", "bun"})) return packageManagerSegmentIsVerification(args);
  if (prog == "cargo") return cargoSegmentIsVerification(args);
  if (prog == "npx") return npxSegmentIsVerification(args);
  if (prog == "tsc") return tscSegmentIsVerification(args);
  if (prog == "node") return nodeSegmentIsVerification(args);
  if (prog == "git") {
    // "diff" must come directly after git, so "git --no-pager diff --check" is refused, but
    // --check may stand anywhere after it.
    return args.size() >= 2 && args[0] == "diff" && std::any_of(args.begin() + 1, args.end(), [](const std::string& a) {
             return text::EqualFold(a, "--check");
           });
  }
  // Options and other goals may come before the one that matters, so all the arguments are
  // searched: "mvn -q clean verify" passes.
  if (In(prog, {"mvn", "mvnw", "gradle", "gradlew"})) {
    return !args.empty() && std::any_of(args.begin(), args.end(), [](const std::string& a) {
      return FoldIn(a, {"test", "check", "verify"});
    });
  }
  if (prog == "mypy")
    return std::none_of(args.begin(), args.end(), [](const std::string& a) { return mypyFlagWritesReport(a); });
  if (prog == "make" || prog == "just")
    return !args.empty() && FoldIn(args[0], {"test", "check", "lint", "verify", "ci"});
  if (prog == "swift") return swiftSegmentIsVerification(args);
  if (In(prog, {"pytest", "py.test", "gotestsum", "staticcheck", "golangci-lint"})) return true;
  if (prog == "python" || prog == "python3")
    return args.size() >= 2 && args[0] == "-m" && FoldIn(args[1], {"pytest", "unittest"});
  if (prog == "dotnet") return !args.empty() && args[0] == "test";
  return false;
}

std::optional<Fields> verificationSegmentFields(std::string_view segment) {
  auto normalized = shellsafe::NormalizeBashSafeRedirectsForMatch(segment);
  if (!normalized) return std::nullopt;
  auto sf = shellparse::StaticFields(*normalized);
  if (!sf.reason.empty()) return std::nullopt;
  // The explicit move avoids a copy, since a member of a local object isn't moved on return by
  // itself.
  return std::move(sf.fields);
}

bool bashContainsVerificationSegment(std::string_view command) {
  command = text::TrimSpace(command);
  if (command.empty()) return false;
  auto split = shellparse::SplitTopLevel(command);
  if (!split.ok) return false;
  // A segment that can't be normalised or read is skipped, not fatal, so one recognised segment is
  // enough: "make gen; go test ./..." gives true here and false in bashCommandIsVerification.
  for (const auto& seg : split.segments) {
    auto fields = verificationSegmentFields(seg);
    if (fields && bashSegmentIsVerification(*fields)) return true;
  }
  return false;
}

bool bashCommandIsVerification(std::string_view command) {
  command = text::TrimSpace(command);
  if (command.empty()) return false;
  auto split = shellparse::SplitTopLevel(command);
  if (!split.ok || split.segments.empty()) return false;
  bool verified = false;
  for (const auto& seg : split.segments) {
    // Normalises here instead of calling verificationSegmentFields because the read-only
    // classification below needs the normalised text as well as the words. Any failure rejects the
    // whole command.
    auto normalized = shellsafe::NormalizeBashSafeRedirectsForMatch(seg);
    if (!normalized) return false;
    auto sf = shellparse::StaticFields(*normalized);
    if (!sf.reason.empty() || sf.fields.empty()) return false;
    // A check is accepted on its own rule and skips the read-only test, which applies to its
    // companions, such as the tail in "go test ./... | tail -n 40".
    if (bashSegmentIsVerification(sf.fields)) {
      verified = true;
      continue;
    }
    // A reading program given writing arguments (find -delete, sort -o) is
    // no longer read-only, and the command no longer only a check.
    auto c = shellsafe::ClassifyReadOnlyCommand(*normalized);
    if (!c.ok || shellsafe::ArgsMakeReadOnlyCommandWrite(c.program, c.subcommand, c.fields)) return false;
  }
  // Still false when every segment merely reads, as in "cat a && ls".
  return verified;
}

// Drops the segments around a check, so "cd app && go test ./... 2>&1 | tail -n 20" and "go test
// ./..." share one identity. Rejoining static words also removes quotes, and " && " is used
// whatever operator stood between the checks.
std::string VerificationIdentity(std::string_view command) {
  command = text::TrimSpace(command);
  auto split = shellparse::SplitTopLevel(command);
  std::vector<std::string> parts;
  if (split.ok) {
    for (const auto& seg : split.segments) {
      auto fields = verificationSegmentFields(seg);
      if (fields && bashSegmentIsVerification(*fields)) parts.push_back(text::Join(*fields, " "));
    }
  }
  // With no recognised check, the trimmed command stands for itself, so differences in quoting or
  // inner spacing remain.
  if (parts.empty()) return std::string(command);
  return text::Join(parts, " && ");
}

// The summary text is built from the examples, not the labels. Each example must pass
// bashCommandIsVerification, so a new row needs a matching rule above.
std::vector<verificationCommandRecommendation> verificationCommandRecommendations() {
  return {
      {"go test|vet", {"go test ./...", "go vet ./..."}},
      {"git diff --check", {"git diff --check"}},
      {"pytest/py.test", {"pytest tests/", "py.test tests/"}},
      {"gotestsum", {"gotestsum"}},
      {"staticcheck", {"staticcheck ./..."}},
      {"golangci-lint", {"golangci-lint run"}},
      {"tsc", {"tsc --noEmit"}},
      {"mypy (no report flag)", {"mypy src/"}},
      {"npm|pnpm|yarn|bun test|check|lint", {"npm test", "pnpm check", "yarn lint", "bun test"}},
      {"npm run test|check|lint|typecheck", {"npm run typecheck"}},
      {"cargo test|check|clippy", {"cargo test", "cargo check", "cargo clippy"}},
      {"node --check|--test", {"node --check index.js", "node --test"}},
      {"make|just test|check|lint|verify|ci", {"make test", "just verify"}},
      {"python -m pytest|unittest", {"python -m pytest", "python -m unittest"}},
      {"dotnet test", {"dotnet test"}},
      {"swift test", {"swift test"}},
      {"mvn|gradle test|check|verify", {"mvn test", "gradle check"}},
  };
}

std::string VerificationCommandSummary() {
  std::vector<std::string> examples;
  for (const auto& row : verificationCommandRecommendations())
    examples.insert(examples.end(), row.examples.begin(), row.examples.end());
  return "recommended recognized verification commands: " + text::Join(examples, ", ") + ". " +
         "Read-only inspection commands (grep/find/cat/wc/head/tail) are NOT verification; " +
         "inline interpreters (node -e, python -c) are blocked in delivery mode. " +
         "A read-only extraction pipeline ending in a recognized verifier " +
         "(e.g. tail -n +1 file | node --check -) is accepted.";
}

}  // namespace qm::evidence
