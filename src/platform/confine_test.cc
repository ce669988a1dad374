/*
 * Tests confinement from three sides: the reasons given when it cannot be had, the order of
 * arguments in the wrapped command line, and what a confined shell can really read and write. Fake
 * bwrap scripts on the search path drive the failure cases, so those need no working sandbox.
 * Tests that need a real one skip, or stop early, where HostConfinement reports none. Write roots
 * are checked against real folders and links in a temporary directory.
 */
#include "platform/confine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/process.h"
#include "testing/temp_dir.h"

namespace qm::platform {
namespace {

using ::testing::HasSubstr;

// A stand-in bwrap that fails its probe the way the real one does when the
// kernel refuses a namespace, or some other way.
std::string fakeBubblewrap(const std::filesystem::path& dir, std::string_view says) {
  std::filesystem::create_directories(dir);
  // The script puts says between single quotes, so the text must not hold one itself. Mode 0755
  // makes the file executable, so that a search of the path can find it as a program.
  testing::WriteFile(dir / "bwrap", "#!/bin/sh\necho '" + std::string(says) + "' >&2\nexit 1\n", 0755);
  return dir.string();
}

TEST(HostConfinement, SaysWhyItCannotConfine) {
  testing::TempDir tmp;
  struct Case {
    std::string path;  // the search path
    std::string code;
    std::string why;
  };
  // The "empty" folder is never created, so that search path leads nowhere. The two fakes sit in
  // folders of their own, since a probe's answer is reused for the same program. In the last case
  // the reason drops the leading "bwrap: " and puts the rest in parentheses.
  const Case cases[] = {
      {(tmp.Path() / "empty").string(), "sandbox.bubblewrap_missing", "bubblewrap is not installed"},
      // A relative entry names the workspace: a bwrap there is never used.
      {"relative/bin", "sandbox.bubblewrap_missing", "bubblewrap is not installed"},
      {fakeBubblewrap(tmp.Path() / "userns",
                      "bwrap: No permissions to create new namespace, likely because the kernel does not allow "
                      "non-privileged user namespaces."),
       "sandbox.userns_disabled", "user namespaces are disabled"},
      {fakeBubblewrap(tmp.Path() / "other", "bwrap: Failed to mount tmpfs: No such device"),
       "sandbox.bubblewrap_failed", "could not start a sandbox (Failed to mount tmpfs: No such device)"},
  };
  for (const Case& c : cases) {
    ScopedEnv env{{"PATH", c.path}};
    const ConfinementSupport s = HostConfinement();
    EXPECT_TRUE(s.Supported) << c.path;
    EXPECT_FALSE(s.Available) << c.path;
    EXPECT_EQ(s.WhyCode, c.code) << c.path;
    EXPECT_THAT(s.Why, HasSubstr(c.why)) << c.path;
    EXPECT_THAT(s.Why, HasSubstr("set [sandbox] bash = \"off\"")) << c.path;
    // Without confinement ConfineArgv must fail with the same sentence as HostConfinement, not
    // hand back the bare command to run unconfined.
    auto argv = ConfineArgv({}, {"true"});
    ASSERT_FALSE(argv) << c.path;
    EXPECT_EQ(argv.error().Message(), s.Why);
  }
}

TEST(HostConfinement, WrapsTheProgramAfterItsMounts) {
  if (!HostConfinement().Available) GTEST_SKIP() << "no sandbox on this machine: " << HostConfinement().Why;
  testing::TempDir tmp;
  // Canonical because a write root reached through a link is left out, and the temporary folder
  // may itself lie below one.
  const std::string root = std::filesystem::canonical(tmp.Path()).string();
  std::filesystem::create_directories(tmp.Path() / "ws" / "hidden");
  testing::WriteFile(tmp.Path() / "ws" / "secret", "k");
  Confinement c;
  c.WriteRoots = {root + "/ws", root + "/missing"};
  c.HiddenPaths = {root + "/ws/secret", root + "/ws/hidden", root + "/gone"};
  c.Network = false;
  auto argv = ConfineArgv(c, {"bash", "-c", "x"});
  ASSERT_TRUE(argv) << argv.error().Message();
  const std::vector<std::string>& a = *argv;
  // Index of the first argument equal to s, or a.size() when there is none. An absent left side
  // therefore fails the EXPECT_LT checks below, and equality with a.size() means the path was left
  // out.
  auto at = [&](std::string_view s) { return std::find(a.begin(), a.end(), s) - a.begin(); };
  EXPECT_LT(at("--unshare-net"), at("--"));
  // Writable folders first, hidden paths over them; what does not exist is left out.
  EXPECT_LT(at(root + "/ws"), at(root + "/ws/secret"));
  // The argument just before a hidden path tells how it is covered: a file by /dev/null, a folder
  // by an empty tmpfs.
  EXPECT_EQ(a[static_cast<size_t>(at(root + "/ws/secret")) - 1], "/dev/null");
  EXPECT_EQ(a[static_cast<size_t>(at(root + "/ws/hidden")) - 1], "--tmpfs");
  EXPECT_EQ(at(root + "/missing"), static_cast<std::ptrdiff_t>(a.size()));
  EXPECT_EQ(at(root + "/gone"), static_cast<std::ptrdiff_t>(a.size()));
  // The command must come last and unchanged after "--", so that its own "-c" is not taken for an
  // option of bwrap.
  EXPECT_EQ(std::vector<std::string>(a.end() - 4, a.end()), (std::vector<std::string>{"--", "bash", "-c", "x"}));
  c.Network = true;
  auto shared = ConfineArgv(c, {"true"});
  ASSERT_TRUE(shared);
  EXPECT_EQ(std::find(shared->begin(), shared->end(), "--unshare-net"), shared->end());
}

TEST(WriteRoots, AreOpenedWithoutFollowingALinkAndRecheckedAsTheFolderOpened) {
  testing::TempDir tmp;
  namespace fs = std::filesystem;
  // Resolved first, because a link anywhere above the temporary folder would turn the "writable"
  // case into "link".
  const fs::path root = fs::canonical(tmp.Path());
  fs::create_directories(root / "ws" / "real");
  fs::create_directories(root / "outside");
  fs::create_directory_symlink(root / "outside", root / "ws" / "link");
  fs::create_directory_symlink(root / "ws", root / "wslink");
  testing::WriteFile(root / "ws" / "file", "x");
  struct Case {
    std::string path;
    std::string state;
    std::string says;
  };
  // Joining paths does not normalise them, so the last case really passes "ws/../outside"; it is
  // absolute, yet its state is "relative" because of the "..".
  const Case cases[] = {
      {(root / "ws" / "real").string(), "writable", ""},
      {(root / "ws" / "missing").string(), "missing", "did not exist when the pane was built"},
      {(root / "ws" / "link").string(), "link", "is a symbolic link"},
      // A link on any component, not only the last.
      {(root / "wslink" / "real").string(), "link", (root / "wslink").string() + "\" is a symbolic link"},
      {(root / "ws" / "file").string(), "not_folder", "is not a folder"},
      {"relative/dir", "relative", "not an absolute path"},
      {(root / "ws" / ".." / "outside").string(), "relative", "parent folder"},
  };
  for (const Case& c : cases) {
    const WriteRoot r = OpenWriteRoot(c.path);
    EXPECT_EQ(r.State, c.state) << c.path;
    EXPECT_THAT(r.Reason, HasSubstr(c.says)) << c.path;
    if (!c.says.empty()) {
      EXPECT_THAT(r.Reason, HasSubstr("write root " + c.path + " stays read-only")) << c.path;
    }
  }

  // Holds the device and inode of the first "real" folder for the rest of the test; each swap
  // below is judged against them.
  const WriteRoot opened = OpenWriteRoot((root / "ws" / "real").string());
  EXPECT_TRUE(RecheckWriteRoot(opened).Writable());
  // Swapped for a link, then for another folder of the same name: neither is
  // the folder that was opened.
  fs::rename(root / "ws" / "real", root / "ws" / "real.old");
  fs::create_directory_symlink(root / "outside", root / "ws" / "real");
  EXPECT_EQ(RecheckWriteRoot(opened).State, "changed");
  fs::remove(root / "ws" / "real");
  // The renamed real.old still exists and keeps its inode, so the new folder cannot be given the
  // same number and pass for the old one.
  fs::create_directories(root / "ws" / "real");
  const WriteRoot again = RecheckWriteRoot(opened);
  EXPECT_EQ(again.State, "changed");
  EXPECT_THAT(again.Reason, HasSubstr("no longer the folder opened"));

  // A root that is not writable is never bound.
  if (!HostConfinement().Available) return;
  Confinement c;
  // One root was writable when opened but has been replaced since, the other never was.
  // ConfineArgv drops both and still succeeds, so a lost write root leaves the command with less
  // access instead of stopping it.
  c.OpenedWriteRoots = {opened, OpenWriteRoot((root / "ws" / "link").string())};
  auto argv = ConfineArgv(c, {"true"});
  ASSERT_TRUE(argv) << argv.error().Message();
  EXPECT_EQ(std::find(argv->begin(), argv->end(), (root / "ws" / "real").string()), argv->end());
  // The folder behind the links must not slip in under its own name either.
  EXPECT_EQ(std::find(argv->begin(), argv->end(), (root / "outside").string()), argv->end());
}

TEST(HostConfinement, HiddenFoldersShowWhatIsBoundInsideThemReadOnly) {
  if (!HostConfinement().Available) GTEST_SKIP() << "no sandbox on this machine: " << HostConfinement().Why;
  testing::TempDir tmp;
  namespace fs = std::filesystem;
  const fs::path root = fs::canonical(tmp.Path());
  fs::create_directories(root / "home" / "skills");
  testing::WriteFile(root / "home" / "skills" / "run.sh", "echo skill-ran\n");
  testing::WriteFile(root / "home" / "secret", "s3cret");
  fs::create_directories(root / "ws" / ".git" / "hooks");
  testing::WriteFile(root / "ws" / ".git" / "config", "[core]\n");
  Confinement c;
  c.WriteRoots = {(root / "ws").string()};
  c.HiddenPaths = {(root / "home").string()};
  // The three paths cover both uses: skills lies in a hidden folder and must show through it,
  // while config and hooks lie in a write root and must stay unchangeable.
  c.ReadOnlyPaths = {(root / "home" / "skills").string(), (root / "ws" / ".git" / "config").string(),
                     (root / "ws" / ".git" / "hooks").string()};
  // Each step prints something only if confinement behaves as expected, except the first: cat
  // would print the secret if it were visible. The braces around the append matter because the
  // shell itself reports a refused ">>", and only a redirection around the group silences that
  // message.
  const std::string script = "cat " + (root / "home" / "secret").string() + " 2>/dev/null; sh " +
                             (root / "home" / "skills" / "run.sh").string() + "; { echo x >> " +
                             (root / "ws" / ".git" / "config").string() + "; } 2>/dev/null || echo config-refused; " +
                             "touch " + (root / "ws" / ".git" / "hooks" / "h").string() +
                             " 2>/dev/null || echo hooks-refused; touch " + (root / "ws" / "ok").string() +
                             " && echo ws-written";
  auto argv = ConfineArgv(c, {"/bin/sh", "-c", script});
  ASSERT_TRUE(argv) << argv.error().Message();
  auto cmd = Command::Create(Background(), argv->front(), std::vector<std::string>(argv->begin() + 1, argv->end()));
  std::string out;
  cmd->CombinedOutput = true;
  cmd->Stdout = [&out](std::string_view b) { out.append(b); };
  // Run gives an error, so false means success. The script's status is that of its last step, the
  // touch in the workspace, so a refused write there fails here already.
  ASSERT_FALSE(cmd->Run()) << out;
  EXPECT_EQ(out, "skill-ran\nconfig-refused\nhooks-refused\nws-written\n");

  // A workspace opened in a hidden folder (the program's own home) is still the workspace.
  Confinement same;
  same.WriteRoots = {(root / "home").string()};
  same.HiddenPaths = {(root / "home").string()};
  auto inHome = ConfineArgv(same, {"/bin/sh", "-c", "cat " + (root / "home" / "secret").string() + " && touch " +
                                                        (root / "home" / "new").string()});
  ASSERT_TRUE(inHome) << inHome.error().Message();
  auto run = Command::Create(Background(), inHome->front(), std::vector<std::string>(inHome->begin() + 1, inHome->end()));
  std::string said;
  run->CombinedOutput = true;
  run->Stdout = [&said](std::string_view b) { said.append(b); };
  EXPECT_FALSE(run->Run()) << said;
  // The file has no final newline and touch prints nothing, so the output is the bare content.
  EXPECT_EQ(said, "s3cret");
  // Looked up from outside the sandbox: the new file must have reached the real folder, not a
  // tmpfs laid over it that vanishes with the child.
  EXPECT_TRUE(std::filesystem::exists(root / "home" / "new"));
}

}  // namespace
}  // namespace qm::platform
