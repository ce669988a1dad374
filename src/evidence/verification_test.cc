/*
 * Checks recognition of verification commands at three levels: one segment's words, the single
 * flag and name helpers, and whole command lines. Tables pair shell text with the expected
 * verdict, and many rows differ from an accepted command in one detail, to fix where the boundary
 * lies. Segment rows go through the same normalising and word splitting as real commands, so
 * quoting and redirections take part. The last tests pin the identity and summary strings exactly.
 */
#include "evidence/verification.h"

#include <gtest/gtest.h>

#include "shellparse/shellparse.h"

namespace qm::evidence {
namespace {

// Text that yields no static words counts as not verified, so a false row may come from the parser
// as well as from a family rule.
bool SegmentIsVerification(std::string_view segment) {
  auto fields = verificationSegmentFields(segment);
  return fields && bashSegmentIsVerification(*fields);
}

TEST(BashSegmentIsVerification, Families) {
  struct Case {
    const char* segment;
    bool want;
  };
  // Watch the case of each word: "GO test" passes because the program name is folded, but "go
  // TEST" fails because go's subcommand is compared exactly. Position matters too, so "make test"
  // passes and "make -j4 test" doesn't. In "FOO=1 go test" the assignment stands where the program
  // is expected. "npm test -- -u" fails because the update flag is searched for among all the
  // arguments, even after "--".
  const Case cases[] = {
      // go
      {"go test ./...", true},
      {"go vet ./...", true},
      {"GO test", true},
      {"/usr/local/go/bin/go test ./...", true},
      {"'C:\\Go\\bin\\go' test ./...", true},
      {"C:\\Go\\bin\\go test ./...", false},  // unquoted backslashes are shell escapes
      {"go", false},
      {"go TEST", false},
      {"go.exe test", false},
      {"FOO=1 go test", false},
      {"go build ./...", false},
      {"go test -c ./pkg", false},
      {"go test -coverprofile=c.out ./...", false},
      {"go test -test.trace=t.out", false},
      {"go test -o bin/t", false},
      {"go test -count=1 -run TestA ./...", true},
      {"go test -json ./...", true},
      // package managers
      {"npm test", true},
      {"yarn lint", true},
      {"bun test", true},
      {"pnpm check", true},
      {"npm TEST", true},
      {"npm run typecheck", true},
      {"pnpm run check", true},
      {"npm run build", false},
      {"npm --silent test", false},
      {"npm run", false},
      {"npm test -- -u", false},
      {"npm test --fix", false},
      {"npm test --WRITE", false},
      // cargo: only the checking subcommands
      {"cargo test", true},
      {"cargo check", true},
      {"cargo clippy", true},
      {"cargo Lint", true},
      {"cargo nextest run", false},
      {"cargo run test", false},
      {"cargo run", false},
      {"cargo run --bin tool", false},
      {"cargo build", false},
      {"cargo run lint", false},
      // npx
      {"npx jest@29 --ci", true},
      {"npx eslint@^8.57.0 .", true},
      {"npx vitest run", true},
      {"npx --yes jest", false},
      {"npx ./node_modules/.bin/jest", false},
      {"npx jest --coverage", false},
      {"npx vitest --coverage.enabled=true", false},
      {"npx jest --updateSnapshot", false},
      {"npx jest@", false},
      {"npx @scope/jest", false},
      {"npx prettier .", false},
      {"npx prettier --write .", false},
      {"npx prettier --check .", true},
      {"npx prettier --list-different src", true},
      {"npx tsc --noEmit", true},
      {"npx tsc", false},
      {"npx mocha -o out", false},
      {"npx webpack", false},
      // tsc
      {"tsc --noEmit", true},
      {"tsc --noEmit=true -p tsconfig.json", true},
      {"tsc", false},
      {"tsc --noEmit false", false},
      {"tsc --noEmit=false", false},
      {"tsc --noEmit --watch", false},
      {"tsc -b --noEmit", false},
      {"tsc --noEmit --generateTrace out", false},
      // node
      {"node --test", true},
      {"node --check app.js", true},
      {"node -c app.js", true},
      {"node --check -", true},
      {"node app.js", false},
      {"node", false},
      {"node --check --trace-warnings app.js", false},
      {"node --test --test-reporter-destination=out.txt", false},
      {"node --test --test-update-snapshots", false},
      // git
      {"git diff --check", true},
      {"git diff HEAD --CHECK", true},
      {"git diff", false},
      {"git --no-pager diff --check", false},
      // jvm builds
      {"mvn -q clean verify", true},
      {"./gradlew check", true},
      {"mvnw TEST", true},
      {"gradle build", false},
      {"mvn", false},
      // mypy
      {"mypy src/", true},
      {"mypy", true},
      {"mypy --html-report out src/", false},
      {"mypy --report=x", false},
      // make, just
      {"make test", true},
      {"just ci", true},
      {"make VERIFY", true},
      {"make -j4 test", false},
      {"make", false},
      {"make build", false},
      // swift
      {"swift test", true},
      {"swift test --parallel", true},
      {"swift test --list-tests", false},
      {"swift test -l", false},
      {"swift test --version", false},
      {"swift build", false},
      // always
      {"pytest -k fast", true},
      {"py.test tests/", true},
      {"gotestsum", true},
      {"staticcheck ./...", true},
      {"golangci-lint run", true},
      {"golangci-lint run --fix", false},
      {"pytest --junitxml=report.xml", false},
      {"pytest --junit-xml.x=1", false},
      {"pytest --report-log=x", false},
      {"pytest -W error", false},
      // python
      {"python -m pytest -q", true},
      {"python3 -m unittest", true},
      {"python -m PyTest", true},
      {"python -m", false},
      {"py -m pytest", false},
      {"python3.12 -m pytest", false},
      {"python -m pip install x", false},
      // dotnet
      {"dotnet test", true},
      {"dotnet build", false},
      // other programs
      {"echo go test", false},
      {"ls", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SegmentIsVerification(c.segment), c.want) << c.segment;
  // Calls the rule directly with no words at all, to show that it returns before reading the
  // program name.
  EXPECT_FALSE(bashSegmentIsVerification({}));
}

TEST(WriteFlags, Helpers) {
  // A count, so that an entry added or lost by accident is noticed; change it together with the
  // set.
  EXPECT_EQ(writeOutputFlags().size(), 23u);
  // Traces the full clean-up: the dashes go, "=x" is cut, "test." is dropped, and "coverprofile"
  // is found in the set.
  EXPECT_TRUE(hasWriteOutputFlag({"--test.coverprofile=x"}));
  EXPECT_TRUE(hasWriteOutputFlag({"-JUNITXML"}));
  // Bare dashes have no name, and "junitxml" without a dash is an ordinary word, so none of the
  // three counts as a flag.
  EXPECT_FALSE(hasWriteOutputFlag({"-", "--", "junitxml"}));
  // Dropping the "test." prefix leaves an empty name, which must not match.
  EXPECT_FALSE(hasWriteOutputFlag({"--test."}));
  // "--test.c" reduces to "c" and counts, while the undashed "c" two lines down doesn't.
  EXPECT_TRUE(goTestFlagWritesFile("--test.c"));
  EXPECT_TRUE(goTestFlagWritesFile("-artifacts"));
  EXPECT_FALSE(goTestFlagWritesFile("c"));
  EXPECT_FALSE(goTestFlagWritesFile("--"));
  EXPECT_EQ(npxRunnerName("Jest@29"), "jest");
  EXPECT_EQ(npxRunnerName("eslint@^8.57.0"), "eslint");
  // An "@" with nothing after it is refused, not read as a plain "jest".
  EXPECT_FALSE(npxRunnerName("jest@"));
  // Refused for its slash before the version is looked at.
  EXPECT_FALSE(npxRunnerName("jest@1/2"));
  EXPECT_FALSE(npxRunnerName(""));
  // The shortest name that matches: its second dash is both the end of "--" and the start of
  // "-report".
  EXPECT_TRUE(mypyFlagWritesReport("--report"));
  EXPECT_TRUE(tscFlagDisqualifiesVerification("--tsBuildInfoFile=x"));
}

TEST(BashCommandIsVerification, WholeCommands) {
  struct Case {
    const char* command;
    bool contains;
    bool whole;
  };
  // "contains" needs one recognised segment; "whole" also needs every other segment to be
  // read-only, so no row has whole without contains. A redirect to a file spoils the test segment
  // itself, giving false for both, while "&& make build" spoils only the second answer. The
  // subshell row is false for both although it starts with a good check, because a line that can't
  // be split is refused entirely.
  const Case cases[] = {
      {"go test ./...", true, true},
      {"go test ./... 2>&1 | tail -n 40", true, true},
      {"cd app && go test ./...", true, true},
      {"go test ./... > out.txt", false, false},
      {"cat a && ls", false, false},
      {"go test $PKG", false, false},
      {"go test ./... && make build", true, false},
      {"make gen; go test ./...", true, false},
      {"go test ./... && (cd web && npm test)", false, false},
      // A reading program with writing arguments is not read-only.
      {"go test ./... && find . -delete", true, false},
      {"go test ./... && sort -o out.txt in.txt", true, false},
      {"", false, false},
      {"   ", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bashContainsVerificationSegment(c.command), c.contains) << c.command;
    EXPECT_EQ(bashCommandIsVerification(c.command), c.whole) << c.command;
  }
}

TEST(VerificationIdentity, Forms) {
  // The cd, the redirection and the tail all disappear, so the same check run from another
  // directory or with shortened output keeps its identity.
  EXPECT_EQ(VerificationIdentity("cd app && go test ./... 2>&1 | tail -n 20"), "go test ./...");
  EXPECT_EQ(VerificationIdentity("go test ./..."), "go test ./...");
  // Quotes vanish when the words are rejoined, so quoted and unquoted spellings compare equal.
  EXPECT_EQ(VerificationIdentity("go test -run 'TestA'"), "go test -run TestA");
  EXPECT_EQ(VerificationIdentity("go vet ./... && go test ./..."), "go vet ./... && go test ./...");
  // "make build" is not a check, so the command is returned as written, apart from the outer
  // spaces.
  EXPECT_EQ(VerificationIdentity("  make build  "), "make build");
  // A command in parentheses isn't taken apart, so it keeps its full text and differs from the
  // plain "go test ./...".
  EXPECT_EQ(VerificationIdentity("(go test ./...)"), "(go test ./...)");
}

TEST(VerificationCommandSummary, Text) {
  // Compares the entire text, so adding, removing or reordering an example in the table changes
  // this string as well as the count below.
  EXPECT_EQ(VerificationCommandSummary(),
            "recommended recognized verification commands: go test ./..., go vet ./..., git diff --check, "
            "pytest tests/, py.test tests/, gotestsum, staticcheck ./..., golangci-lint run, tsc --noEmit, "
            "mypy src/, npm test, pnpm check, yarn lint, bun test, npm run typecheck, cargo test, cargo check, "
            "cargo clippy, node --check index.js, node --test, make test, just verify, python -m pytest, "
            "python -m unittest, dotnet test, swift test, mvn test, gradle check. Read-only inspection commands "
            "(grep/find/cat/wc/head/tail) are NOT verification; inline interpreters (node -e, python -c) are "
            "blocked in delivery mode. A read-only extraction pipeline ending in a recognized verifier (e.g. "
            "tail -n +1 file | node --check -) is accepted.");
  size_t examples = 0;
  for (const auto& row : verificationCommandRecommendations()) examples += row.examples.size();
  // Together with the loop after it, this keeps the advice honest: the count shows that no example
  // was lost, and each one must be accepted as a whole command.
  EXPECT_EQ(examples, 28u);
  // Every example is itself recognised.
  for (const auto& row : verificationCommandRecommendations())
    for (const auto& e : row.examples) EXPECT_TRUE(bashCommandIsVerification(e)) << e;
}

}  // namespace
}  // namespace qm::evidence
