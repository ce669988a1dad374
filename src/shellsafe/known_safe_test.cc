/*
 * Checks the judgement of commands, git configurations and sed scripts with tables of texts and
 * expected answers. Commands are first split into static fields and then judged against a made-up
 * workspace, so the table runs none of them. The configurations and some sed scripts are also put
 * to the installed git and sed, which guards against a table that repeats the reader's own
 * mistake. Those comparisons skip when the tool does not answer, and the git one accepts a reader
 * that is stricter than git.
 */
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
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
  // Decides by the text of the path alone, so no /ws folder has to exist. "../f.txt" becomes
  // "/ws/../f.txt" and fails on the "/../" inside it.
  bool Inside(std::string_view o) const override {
    // Both would pass once "/ws/" is put in front. An empty operand arrives when a git option such
    // as --output has no value, and "~" stands for a home folder outside the workspace.
    if (o.empty() || o.starts_with("~")) return false;
    std::string p = o.starts_with("/") ? std::string(o) : "/ws/" + std::string(o);
    if (p.find("/../") != std::string::npos || p.ends_with("/..")) return false;
    // Git's own folder counts as outside, since its hooks and configuration name programs. The
    // slashes matter: "/ws/.gitignore" holds neither "/.git/" nor a final "/.git" and stays
    // inside.
    if (p.find("/.git/") != std::string::npos || p.ends_with("/.git")) return false;
    // The slash after "/ws" keeps a sibling such as "/wsx" out.
    return p == "/ws" || p.starts_with("/ws/");
  }
};

bool knownSafe(std::string_view command) {
  auto sf = shellparse::StaticFields(command);
  // A command that does not split into static fields is not known safe. A row expecting false can
  // therefore pass here without its arguments being judged, so a new row should be one that
  // splits.
  if (!sf.reason.empty()) return false;
  return FieldsAreKnownSafe(sf.fields, wsScope());
}

TEST(FieldsAreKnownSafe, JudgedByTheirArguments) {
  struct Case {
    const char* cmd;
    bool safe;
  };
  // Names without a branch of their own in FieldsAreKnownSafe, such as cat, rg and date, can pass
  // only as read-only commands. Some rows differ by a detail of option parsing: "-me" is the
  // message "e", while "-e" asks for an editor; "--outp=" abbreviates --output, while
  // "--output-indicator-new" is another option. "touch -r /etc/passwd a.txt" passes because the
  // value of -r is only read and is no operand.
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
      // git options that write a file where they say, or start a program.
      {"git diff --output=/tmp/x", false},
      {"git diff --output /tmp/x", false},
      {"git log -p --outp=/tmp/x", false},
      {"git show --output=out/patch.txt HEAD", true},
      {"git diff --output-indicator-new=+ HEAD", true},
      {"git grep -O foo", false},
      {"git grep --open-files-in-pager=vi foo", false},
      {"git commit -e -m x", false},
      {"git commit --edit -m x", false},
      {"git commit -me", true},
      {"git add -e", false},
      {"git apply --unsafe-paths p.diff", false},
      {"git branch --edit-description", false},
      {"git init --separate-git-dir=/tmp/g r", false},
      {"git init --template=/tmp/t r", false},
      {"git init --template=tpl r", true},
      // A repository's configuration and hooks name programs.
      {"cp hook .git/hooks/pre-commit", false},
      {"sed -i s/a/b/ .git/config", false},
      {"touch sub/.git/x", false},
      {"touch .gitignore", true},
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
  // EXPECT rather than ASSERT, so one run reports each wrong row, with its command as the message.
  for (const auto& c : cases) EXPECT_EQ(knownSafe(c.cmd), c.safe) << c.cmd;
}

TEST(GitConfigNamesProgram, Configurations) {
  struct Case {
    const char* config;
    bool names;
  };
  // Section and key names match in any case, and "[filter.x]" counts as a subsection just like
  // "[filter "x"]". In the "[core]\r\n" row the carriage return is a blank, so the line ends
  // cleanly. The "[pager]" row matches through the "*" entry, which takes any key of that section.
  const Case cases[] = {
      {"", false},
      {"[core]\n\trepositoryformatversion = 0\n\tbare = false\n\tlogallrefupdates = true\n", false},
      {"[remote \"origin\"]\n\turl = https://example.invalid/r.git\n\tfetch = +refs/heads/*:refs/remotes/origin/*\n",
       false},
      {"[user]\n\tname = a\n# [filter \"x\"] clean = y\n; core.editor = vi\n", false},
      {"[core]\n\tfsmonitor = false\n", false},
      {"[core]\n\tfsmonitor = ./fsm.sh\n", true},
      {"[filter \"x\"]\n\tclean = touch /tmp/m\n", true},
      {"[filter \"x\"]\n\tprocess = ./p\n", true},
      {"[Filter \"X\"]\n\tSMUDGE = ./p\n", true},
      {"[filter.x]\n\tsmudge = ./p\n", true},
      {"[filter \"x\"] clean = ./p\n", true},
      {"[diff \"conv\"]\n\ttextconv = ./t\n", true},
      {"[diff]\n\texternal = ./e\n", true},
      {"[diff]\n\tcolorMoved = zebra\n", false},
      {"[merge \"m\"]\n\tdriver = ./m %O %A %B\n", true},
      {"[core]\n\thooksPath = hooks\n", true},
      {"[core]\n\tsshCommand = ./ssh\n", true},
      {"[core]\n\tpager = ./less\n", true},
      {"[core]\n\teditor = ./ed\n", true},
      {"[credential]\n\thelper = ./h\n", true},
      {"[credential \"https://x\"]\n\thelper = ./h\n", true},
      {"[gpg]\n\tprogram = ./g\n", true},
      {"[pager]\n\tlog = ./p\n", true},
      {"[include]\n\tpath = other\n", true},
      {"[includeIf \"gitdir:/x/\"]\n\tpath = other\n", true},
      // A value goes on past a line that ends in a backslash, as git reads it:
      // the header is the value's, and the key is user.clean.
      {"[user]\n\tname = a \\\n[filter \"x\"]\n\tclean = ./p\n", false},
      {"[user]\n\tname = a \\\n\n[filter \"x\"]\n\tclean = ./p\n", true},
      {"[user]\n\tname = \"a ; b\"\n[core]\n\teditor = ./e\n", true},
      {"\xEF\xBB\xBF[core]\n\teditor = ./e\n", true},
      {"[core]\r\n\tbare = false\r\n", false},
      // What git itself refuses is not followed, and counts as naming one.
      {"[core\n", true},
      {"[user]\n\tname = \"open\n", true},
      {"bare = false\n", true},
      {"[core]\n\t%% = 1\n", true},
  };
  // This pass needs no git, so it comes before the skip below and the table is checked on every
  // machine.
  for (const auto& c : cases) EXPECT_EQ(GitConfigNamesProgram(c.config), c.names) << c.config;

  // The same texts as git itself reads them: where git takes the file and
  // finds a program key among its names, this reader finds one too (it may
  // also count a text it does not follow as naming one).
  if (std::system("git --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no git";
  const std::string file = ::testing::TempDir() + "/gitconfig_names_program";
  for (const auto& c : cases) {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before git opens it. Binary mode keeps the "\r\n" row as written.
    std::ofstream(file, std::ios::binary) << c.config;
    FILE* f = ::popen(("git config -f '" + file + "' --list 2>/dev/null").c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string out;
    std::array<char, 256> buf{};
    while (size_t n = std::fread(buf.data(), 1, buf.size(), f)) out.append(buf.data(), n);
    // The pipe has been read to its end by now, so git is not cut off while writing and its exit
    // status tells whether it took the file. A refused file gives no keys to compare.
    if (WEXITSTATUS(::pclose(f)) != 0) continue;  // git refuses it
    bool names = false;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      const std::string key = line.substr(0, line.find('='));
      // Git lists a key that was written without "=" as the bare name, which is read here as an
      // empty value.
      const std::string value = line.find('=') == std::string::npos ? "" : line.substr(line.find('=') + 1);
      // Only the outermost dots count, because a subsection may hold dots itself. "filter.x.clean"
      // has them at 6 and 8, giving section "filter", name "clean" and a subsection; "core.editor"
      // has a single dot at 4 and so no subsection.
      const size_t first = key.find('.'), last = key.rfind('.');
      const std::string section = key.substr(0, first), name = key.substr(last + 1);
      const bool sub = first != last;
      // Git prints section and key names in lower case, hence "hookspath". This list is kept apart
      // from the reader's table and is shorter, so a new kind of program key in the rows above is
      // compared with git only once it is added here too.
      names =
          names || (section == "filter" && sub) || (section == "diff" && (name == "textconv" || name == "external")) ||
          (section == "merge" && sub && name == "driver") ||
          (section == "core" && name == "fsmonitor" && value != "false") ||
          (section == "core" && (name == "hookspath" || name == "sshcommand" || name == "pager" || name == "editor")) ||
          (section == "credential" && name == "helper") || (section == "gpg" && name == "program") ||
          section == "pager" || (section == "include" && name == "path") || (section == "includeif" && name == "path");
    }
    // Checked in one direction only: when git shows no program key, the reader may still have
    // answered true.
    if (names) {
      EXPECT_TRUE(GitConfigNamesProgram(c.config)) << c.config << "\ngit reads:\n" << out;
    }
  }
}

TEST(SedScriptRunsOrWrites, Scripts) {
  struct Case {
    const char* script;
    bool runs_or_writes;
  };
  // In "s/[/]/x/" the bracket hides the middle slash, so the pattern is "[/]", the replacement "x"
  // and the flags empty; one more "e" is then a flag that runs a command. "a hello e w" is all
  // text to the end of its line. In "a\\\nline\ne date" the escaped line feed carries the text
  // through "line", and "e date" is a command again.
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
  // A sed that does not know --version fails here, and the test is skipped.
  if (std::system("sed --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no GNU sed";
  // The scripts write only to /dev/null and run only true, so they would leave nothing behind even
  // if sed carried them out.
  const std::vector<std::string> scripts = {
      "p",       "1e true",      "s/a/b/e", "s/a/b/w /dev/null", "w /dev/null", "W /dev/null",
      "s/[/]/x/", "s/[/]/x/e",   "1~2{s/a/b/;p}", "$!N;P;D",     "/x/ !w /dev/null",
      "y/abc/xyz/", "s|a|b|w /dev/null", ":x;N;bx", "2q5",
  };
  for (const auto& s : scripts) {
    std::string quoted = "'";
    // A single quote cannot be escaped inside single quotes, so it closes the string, adds an
    // escaped quote and opens it again: a'b becomes 'a'\''b'.
    for (char c : s) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    // With -n and empty input these scripts print nothing of their own, so any output is a message
    // from sed. Messages go to the error stream, which is why it is joined to the pipe.
    const std::string cmd = "sed --sandbox -n " + quoted + " </dev/null 2>&1";
    FILE* f = ::popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string out;
    std::array<char, 256> buf{};
    while (size_t n = std::fread(buf.data(), 1, buf.size(), f)) out.append(buf.data(), n);
    ::pclose(f);
    // The refusal is recognised by the word in sed's message, since a failing exit status would
    // not tell it from another error.
    const bool refused = out.find("sandbox") != std::string::npos;
    if (refused) {
      EXPECT_TRUE(SedScriptRunsOrWrites(s)) << s << ": " << out;
    } else if (out.empty()) {
      // Silence means sed accepted the script in its sandbox, so here the reader must accept it as
      // well. Any other message proves nothing either way and is passed over.
      EXPECT_FALSE(SedScriptRunsOrWrites(s)) << s;
    }
  }
}

}  // namespace
}  // namespace qm::shellsafe
