#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shellparse/shellparse.h"
#include "shellsafe/shellsafe.h"

namespace qm::shellsafe {
namespace {

// The workspace is /ws, and commands run there.
class wsScope : public WriteScope {
 public:
  bool Inside(std::string_view o) const override {
    if (o.empty() || o.starts_with("~")) return false;
    std::string p = o.starts_with("/") ? std::string(o) : "/ws/" + std::string(o);
    if (p.find("/../") != std::string::npos || p.ends_with("/..")) return false;
    return p == "/ws" || p.starts_with("/ws/");
  }
};

bool knownSafe(std::string_view command) {
  auto sf = shellparse::StaticFields(command);
  if (!sf.reason.empty()) return false;
  return FieldsAreKnownSafe(sf.fields, wsScope());
}

TEST(FieldsAreKnownSafe, JudgedByTheirArguments) {
  struct Case {
    const char* cmd;
    bool safe;
  };
  const Case cases[] = {
      // Reading commands stay known safe; their writing forms do not.
      {"cat README.md", true},
      {"sed -n 1,5p f.txt", true},
      {"sed -n '1e touch /tmp/x' f.txt", false},
      {"sed 's/a/b/e' f.txt", false},
      {"sed 's/a/b/w /tmp/out' f.txt", false},
      {"sed -e p -e 'W /tmp/out' f.txt", false},
      {"sed -f script.sed f.txt", false},
      {"sed --sandbox -f script.sed f.txt", true},
      {"sed -i s/a/b/ f.txt", true},
      {"sed -i.bak s/a/b/ src/f.txt", true},
      {"sed -i s/a/b/ /etc/hosts", false},
      {"sed --in-place=.bak s/a/b/ ../f.txt", false},
      {"sed -ni 's/hello/world/p' f.txt", true},
      {"find . -name '*.tmp' -delete", false},
      {"find . -fprint /tmp/list", false},
      {"find . -fls /tmp/list", false},
      {"find . -execdir rm {} +", false},
      {"find . -okdir rm {} ;", false},
      {"sort -o /tmp/out in.txt", false},
      {"sort -ro/tmp/out in.txt", false},
      {"uniq in.txt /tmp/out", false},
      {"tee /tmp/out", false},
      {"env ./script.sh", false},
      {"env FOO=1 make", false},
      {"rg --pre ./pre.sh foo", false},
      {"rg --pre-glob '*.pdf' foo", false},
      {"rg foo", true},
      {"date -s 2020-01-01", false},
      {"date --set=2020-01-01", false},
      {"date +%s", true},
      // git: configuration from the command line, another exec path, or a
      // folder outside.
      {"git -c core.fsmonitor=./x status", false},
      {"git -c diff.external=./x diff", false},
      {"git --config-env=core.pager=X log", false},
      {"git --exec-path=/tmp status", false},
      {"git -C /elsewhere commit -m x", false},
      {"git -C sub status", true},
      {"git --git-dir=/tmp/r.git add .", false},
      {"git add -A", true},
      {"git commit -m wip", true},
      {"git commit -am wip", true},
      {"git commit", false},
      {"git commit -S -m x", false},
      {"git tag v1", true},
      {"git tag -a v1", false},
      {"git tag -a v1 -m x", true},
      {"git tag -s v1 -m x", false},
      {"git switch main", true},
      {"git rebase -i HEAD~2", false},
      {"git fetch", false},
      {"git config core.fsmonitor ./x", false},
      {"git worktree add ../wt", false},
      {"git worktree add wt", true},
      {"git init /tmp/r", false},
      // File commands: every operand inside.
      {"cp a b", true},
      {"cp a ~/.bashrc", false},
      {"cp -t /tmp a", false},
      {"cp --target-directory=/tmp a", false},
      {"cp /etc/passwd x", false},
      {"mv a dir/b", true},
      {"mv a ../b", false},
      {"ln -sf /etc/passwd link", false},
      {"ln -s a b", true},
      {"touch a.txt", true},
      {"touch /tmp/x", false},
      {"touch -r /etc/passwd a.txt", true},
      {"mkdir -p build/out", true},
      {"mkdir -m 700 /tmp/x", false},
      {"gofmt -w .", true},
      {"black /etc/x.py", false},
      {"command -v node", true},
      {"command cp a /tmp/b", false},
      // Build and install steps run the repository's code.
      {"cargo check", false},
      {"cargo build", false},
      {"cargo test", false},
      {"cargo run", false},
      {"npm install", false},
      {"npm run build", false},
      {"yarn install", false},
      {"pnpm install", false},
      {"go build ./...", false},
      {"go test ./...", false},
      {"go run main.go", false},
      {"make", false},
      {"pip install -e .", false},
      {"poetry install", false},
      {"composer install", false},
      {"dotnet build", false},
      {"dotnet test", false},
      {"prettier --write .", false},
      {"eslint --fix .", false},
      {"./script.sh", false},
      {"python3 setup.py", false},
  };
  for (const auto& c : cases) EXPECT_EQ(knownSafe(c.cmd), c.safe) << c.cmd;
}

TEST(SedScriptRunsOrWrites, Scripts) {
  struct Case {
    const char* script;
    bool runs_or_writes;
  };
  const Case cases[] = {
      {"p", false},
      {"1,5p", false},
      {"s/hello/world/g", false},
      {"s|a|b|2p", false},
      {"s/[/]/x/", false},
      {"s/[/]/x/e", true},
      {"s/a\\/e/b/", false},
      {"/re/I,+3d", false},
      {"$!N;P;D", false},
      {"1~2{s/a/b/;p}", false},
      {"y/abc/xyz/", false},
      {"a hello e w", false},
      {"a\\\nline\ne date", true},
      {":x;N;bx", false},
      {"1e touch /tmp/x", true},
      {"e", true},
      {"w /tmp/out", true},
      {"W /tmp/out", true},
      {"s/a/b/w /tmp/out", true},
      {"s/a/b/pe", true},
      {"/x/ !w out", true},
      {"2q5", false},
      {"s/a/b", true},   // not followed to its end
      {"k", true},       // no such command
      {"# comment w\np", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SedScriptRunsOrWrites(c.script), c.runs_or_writes) << c.script;
}

// GNU sed refuses, in its sandbox mode, every command that runs or writes:
// each script it refuses so must be one this reader calls running or
// writing. (The sandbox also refuses r, which only reads; no script here has one.)
TEST(SedScriptRunsOrWrites, AgreesWithSedSandbox) {
  if (std::system("sed --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no GNU sed";
  const std::vector<std::string> scripts = {
      "p",       "1e true",      "s/a/b/e", "s/a/b/w /dev/null", "w /dev/null", "W /dev/null",
      "s/[/]/x/", "s/[/]/x/e",   "1~2{s/a/b/;p}", "$!N;P;D",     "/x/ !w /dev/null",
      "y/abc/xyz/", "s|a|b|w /dev/null", ":x;N;bx", "2q5",
  };
  for (const auto& s : scripts) {
    std::string quoted = "'";
    for (char c : s) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    const std::string cmd = "sed --sandbox -n " + quoted + " </dev/null 2>&1";
    FILE* f = ::popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string out;
    std::array<char, 256> buf{};
    while (size_t n = std::fread(buf.data(), 1, buf.size(), f)) out.append(buf.data(), n);
    ::pclose(f);
    const bool refused = out.find("sandbox") != std::string::npos;
    if (refused) {
      EXPECT_TRUE(SedScriptRunsOrWrites(s)) << s << ": " << out;
    } else if (out.empty()) {
      EXPECT_FALSE(SedScriptRunsOrWrites(s)) << s;
    }
  }
}

}  // namespace
}  // namespace qm::shellsafe
