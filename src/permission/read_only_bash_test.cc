// The read-only judgement against real bash: every command runs in a scratch
// folder of its own, and one that wrote a file there or started the probe
// program must be judged not read-only.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "permission/bash_approval.h"
#include "testing/temp_dir.h"

namespace qm::permission {
namespace {

namespace fs = std::filesystem;

// Fixtures a row can ask for, run in its folder before the first look. The
// probe is the program a command can be made to start: it leaves probe-ran.
const std::map<std::string, std::string>& Setups() {
  static const std::map<std::string, std::string> m = {
      {"", "true"},
      {"git", "git init -q . && git add in.txt && git commit -qm one && git commit -q --allow-empty -m two"},
      {"git-ref",
       "printf -- '--output=out.txt\\n' > ref.txt && git init -q . && git add in.txt && "
       "git commit -qm one"},
      {"magic", "printf '0\\tstring\\tQMAGIC\\tqm file\\n' > magic.src"},
      {"man", "printf 'DEFINE nroff %s/probe\\n' \"$PWD\" > man.conf && printf '.TH X 1\\n.SH NAME\\nx\\n' > x.1"},
      {"cargo",
       "mkdir src && printf '[package]\\nname = \"probe\"\\nversion = \"0.1.0\"\\nedition = \"2021\"\\n' "
       "> Cargo.toml && echo 'fn main() {}' > src/main.rs && "
       "echo 'fn main() { std::fs::write(\"build-ran\", \"\").unwrap(); }' > build.rs"},
      {"go",
       "printf 'module probe\\n\\ngo 1.20\\n' > go.mod && printf 'package main\\n\\nfunc main() {}\\n' > main.go"},
      {"gofmt", "printf 'package main\\nfunc main() {  }\\n' > bad.go"},
      // A repository's file names are chosen by whoever wrote it.
      {"evil-name", "touch 'a[$(touch out.txt)]'"},
      {"option-name", "touch -- -oout.txt"},
  };
  return m;
}

struct Row {
  const char* setup;
  const char* command;
  bool read_only;
};

// Each writer was seen writing a file or starting the probe; each reader
// reads. The first word is the program that must be installed to run it.
const Row kRows[] = {
    {"", "uniq in.txt out.txt", false},
    {"", "sort -ro out.txt in.txt", false},
    {"", "sort --outp=out.txt in.txt", false},
    {"git", "git grep --open=./probe a", false},
    {"git", "git grep --open-files=./probe a", false},
    {"git", "git grep -iO./probe a", false},
    {"", "env -S'touch out.txt'", false},
    {"", "env --split-string='A=1 touch out.txt'", false},
    {"", "printf -v 'a[$(touch out.txt)]' y", false},
    {"", "test -v 'a[$(touch out.txt)]'", false},
    {"", "[ -v 'a[$(touch out.txt)]' ]", false},
    {"git", "git reflog expire --expire=now --all", false},
    {"git", "git reflog delete HEAD@{0}", false},
    {"git", "git whatchanged --output=out.txt -1", false},
    {"git", "git shortlog --output=out.txt HEAD", false},
    {"git", "git rev-list --output=out.txt HEAD", false},
    {"git", "git show --output=out.txt", false},
    {"git-ref", "git log \"$(cat ref.txt)\" -1", false},
    {"magic", "file -C -m magic.src", false},
    {"man", "man -C man.conf -l x.1", false},
    {"cargo", "cargo check --offline", false},
    {"go", "go vet -vettool=./probe .", false},
    {"gofmt", "gofmt -w bad.go", false},
    {"", "info -o out.txt ls", false},
    {"evil-name", "for f in a*; do cat in.txt; [[ $f -eq 1 ]]; done", false},
    {"evil-name", "for f in a*; do echo ${!f}; done", false},
    {"", "ls && [[ -v 'a[$(touch out.txt)]' ]]", false},
    {"option-name", "for f in *; do sort $f; done", false},
    {"", "sort -r in.txt", true},
    {"", "sort -to in.txt", true},
    {"", "uniq -c in.txt", true},
    {"", "printf -v x y", true},
    {"", "test -v HOME", true},
    {"", "env", true},
    {"", "date +%s", true},
    {"", "hostname", true},
    {"", "file in.txt", true},
    {"git", "git log -1 --oneline", true},
    {"git", "git grep -n a", true},
    {"git", "git reflog", true},
    {"evil-name", "for f in *; do cat \"$f\"; done", true},
};

// Judged without running: these change this machine rather than a folder,
// or build the package as the cargo check row does.
const char* const kJudgedOnly[] = {"date -s 2020-01-01",   "date 010101012020", "hostname qm-test",
                                   "hostname -F name.txt", "cargo doc",         "cargo clippy"};

using Snapshot = std::map<std::string, std::pair<uintmax_t, fs::file_time_type>>;

// Every entry below root with its size and modification time. git's index
// is left out: a reading git command may refresh its stat cache, which the
// judgement accepts.
Snapshot Look(const fs::path& root) {
  Snapshot out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string rel = fs::relative(it->path(), root).string();
    if (rel == ".git/index") continue;
    std::error_code e2;
    uintmax_t size = it->is_regular_file(e2) ? it->file_size(e2) : 0;
    out[rel] = {size, it->last_write_time(e2)};
  }
  return out;
}

// Whether bash can run program: a file on PATH, a builtin or a keyword.
bool Installed(const std::string& program) {
  return std::system(("bash -c \"type -t '" + program + "'\" >/dev/null 2>&1").c_str()) == 0;
}

std::string Quote(const fs::path& p) { return "'" + p.string() + "'"; }

TEST(ReadOnlyJudgement, AgreesWithWhatBashDid) {
  if (!Installed("bash")) GTEST_SKIP() << "bash not installed";
  qm::testing::TempDir dir;
  // Rows whose program is missing here are judged only.
  std::vector<bool> runs;
  std::string setup =
      "export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null "
      "GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@t GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@t\n";
  std::string run = "export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null CARGO_NET_OFFLINE=true\n";
  std::map<std::string, bool> installed;
  for (size_t k = 0; k < std::size(kRows); k++) {
    std::string cmd = kRows[k].command;
    std::string program = cmd.substr(0, cmd.find(' '));
    if (!installed.count(program)) installed[program] = Installed(program);
    runs.push_back(installed[program]);
    fs::path row = dir.Path() / std::to_string(k);
    fs::create_directory(row);
    qm::testing::WriteFile(row / "in.txt", "b\na\na\n");
    qm::testing::WriteFile(row / "probe", "#!/bin/sh\ntouch \"$(dirname \"$0\")/probe-ran\"\n", 0755);
    qm::testing::WriteFile(dir.Path() / ("cmd-" + std::to_string(k)), cmd + "\n");
    if (!runs[k]) continue;
    setup += "(cd " + Quote(row) + " && " + Setups().at(kRows[k].setup) + ") || touch " +
             Quote(dir.Path() / "setup-failed") + " &\n";
    run += "(cd " + Quote(row) + " && timeout 120 bash -O extglob " + Quote(dir.Path() / ("cmd-" + std::to_string(k))) +
           " </dev/null >/dev/null 2>&1) &\n";
  }
  setup += "wait\n";
  run += "wait\n";
  qm::testing::WriteFile(dir.Path() / "setup.sh", setup);
  qm::testing::WriteFile(dir.Path() / "run.sh", run);
  ASSERT_EQ(std::system(("bash " + Quote(dir.Path() / "setup.sh") + " >/dev/null").c_str()), 0);
  ASSERT_FALSE(fs::exists(dir.Path() / "setup-failed"));

  std::vector<Snapshot> before;
  for (size_t k = 0; k < std::size(kRows); k++) before.push_back(Look(dir.Path() / std::to_string(k)));
  // Modification times must be able to differ from the fixtures'.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(std::system(("bash " + Quote(dir.Path() / "run.sh")).c_str()), 0);

  for (size_t k = 0; k < std::size(kRows); k++) {
    const Row& r = kRows[k];
    EXPECT_EQ(isReadOnlyBashSubject(r.command), r.read_only) << r.command;
    if (!runs[k]) {
      std::printf("judged only, its program is not installed: %s\n", r.command);
      continue;
    }
    bool changed = Look(dir.Path() / std::to_string(k)) != before[k];
    // The row itself must hold: a writer that did nothing proves nothing.
    EXPECT_EQ(changed, !r.read_only) << r.command
                                     << (changed ? ": bash changed the folder" : ": bash left the folder as it was");
    if (changed) {
      EXPECT_FALSE(isReadOnlyBashSubject(r.command)) << r.command;
    }
  }
  for (const char* cmd : kJudgedOnly) EXPECT_FALSE(isReadOnlyBashSubject(cmd)) << cmd;
}

}  // namespace
}  // namespace qm::permission
