/*
 * Checks the rules that decide which paths the file tools may write or read, comparing most
 * refusals by their message text. The first test passes Windows rules explicitly and works on path
 * text alone; the others build folders under a temporary directory, some with links, since a link
 * can change the answer. Write checks share one WriteConfinement, whose roots must go through
 * realRoots first. Protection of sensitive files is a switch outside these objects, so the tests
 * that turn it on turn it off again before they end.
 */
#include "tool_builtin/confine.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/env.h"
#include "secrets/secrets.h"
#include "tool/call_context.h"
#include "tool_builtin/builtin_test.h"
#include "tool_builtin/read_confinement.h"

namespace qm::tool::builtin {
namespace {

namespace fs = std::filesystem;

// Success becomes an empty string, so one equality check can expect either an exact refusal or no
// error at all.
std::string ErrText(const Result<>& r) { return r ? std::string() : r.error().Message(); }

// The refused path is quoted with its backslashes doubled, while the root is shown with single
// ones; the C++ literal doubles both again.
const std::string kOutside =
    "path \"C:\\\\wx\\\\a.txt\" is outside the writable roots (writes are confined to C:\\w); write inside the "
    "workspace or a configured allow_write root, or widen [sandbox] workspace_root / allow_write in quillmot.toml";

TEST(Confine, WindowsRootsAndMessage) {
  const PathRules w = WindowsRules();
  const std::vector<std::string> roots{"C:\\w"};
  // Windows rules ignore case, so c:\W matches C:\w. The root itself counts as inside, and a file
  // need not exist yet.
  for (const char* ok : {"C:\\w\\a.txt", "c:\\W\\sub\\new\\file.txt", "C:\\w"}) {
    EXPECT_TRUE(confine(roots, ok, w)) << ok;
  }
  EXPECT_EQ(ErrText(confine(roots, "C:\\wx\\a.txt", w)), kOutside);
  // The last path begins with the root's text but cleans to C:\x, so a plain prefix comparison
  // would wrongly accept it.
  for (const char* bad : {"C:\\a.txt", "D:\\w\\a.txt", "C:\\w\\..\\x"}) {
    EXPECT_NE(ErrText(confine(roots, bad, w)).find("is outside the writable roots"), std::string::npos) << bad;
  }
  EXPECT_NE(ErrText(confine({"C:\\w", "E:\\other"}, "C:\\a.txt", w)).find("confined to C:\\w, E:\\other)"),
            std::string::npos);
  // Only a whole ".." component leaves the root; "..foo" is an ordinary name that happens to start
  // with two dots.
  EXPECT_TRUE(within("C:\\w", "C:\\w\\..foo", w));
  EXPECT_FALSE(within("C:\\w", "C:\\w\\..\\x", w));
  EXPECT_TRUE(confine({}, "Z:\\anything", w));
}

class ConfineFS : public qm::testing::TempDirTest {};

TEST_F(ConfineFS, ScratchHintAndLinksOutOfRoots) {
  const fs::path root = dir() / "w";
  fs::create_directories(root);
  fs::create_directories(dir() / "outside");
  fs::create_directory_symlink(dir() / "outside", root / "link");
  auto temp = testing::dirTempManager(dir());
  WriteConfinement c;
  // The target is compared after its links are resolved, so the root must be resolved too, or a
  // temporary directory that is itself reached through a link might not match.
  c.roots = realRoots({root.string()});
  c.sessionTemp = temp;
  const Context ctx;

  EXPECT_TRUE(confineWrite(ctx, c, (root / "a.txt").string()));
  // As text this lies under w, but its existing prefix resolves to the outside folder and the
  // missing x.txt is appended to that, which puts the target beyond the root.
  const std::string viaLink = (root / "link" / "x.txt").string();
  const std::string refused = ErrText(confineWrite(ctx, c, viaLink));
  EXPECT_NE(refused.find("is outside the writable roots"), std::string::npos);
  EXPECT_TRUE(refused.ends_with("in quillmot.toml")) << refused;  // no scratch folder yet

  // The manager was copied into c before this call, yet the next refusal names the folder created
  // here, so the copies share their state.
  auto lease = temp.Acquire();
  ASSERT_TRUE(lease);
  const std::string withHint = ErrText(confineWrite(ctx, c, viaLink));
  EXPECT_TRUE(withHint.ends_with("; scratch files may also go under $TMPDIR (" + temp.Dir() + ")")) << withHint;
  // The scratch folder is writable although it lies outside the roots.
  EXPECT_TRUE(confineWrite(ctx, c, temp.Dir() + "/notes.txt"));
}

TEST_F(ConfineFS, SessionDataGuard) {
  const fs::path state = dir() / "state";
  const fs::path allowed = dir() / "allowed";
  fs::create_directories(state / "projects" / "p1");
  fs::create_directories(allowed);
  const SessionDataGuard g = NewSessionDataGuard(state.string(), {allowed.string()});
  const std::string s = state.string();
  // A settings.json directly in the state root gets its own message, distinct from the one for
  // session data below.
  EXPECT_NE(ErrText(g.Check(s + "/settings.json")).find("is a Quillmot security boundary file (" + s + " holds"),
            std::string::npos);
  for (const char* data :
       {"/sessions/a.jsonl", "/projects/p1/sessions/x.jsonl", "/desktop-layout.json", "/crash-pending.json"}) {
    EXPECT_NE(ErrText(g.Check(s + data)).find("is inside Quillmot's own session/state data (" + s + ")"),
              std::string::npos)
        << data;
  }
  // Near misses stay writable: settings.json one folder down, a project file outside its sessions
  // folder, and "projects/sessions", where "sessions" stands in the place of a project's name.
  for (const char* fine : {"/sub/settings.json", "/projects/p1/notes.md", "/projects/sessions"}) {
    EXPECT_TRUE(g.Check(s + fine)) << fine;
  }
  // A default guard has an empty state root and so guards nothing.
  EXPECT_TRUE(SessionDataGuard().Check(s + "/sessions/a.jsonl"));

  // A sessions folder inside an allow_write root is writable and yields no needle.
  const SessionDataGuard open = NewSessionDataGuard(state.string(), {(state / "sessions").string()});
  EXPECT_TRUE(open.Check(s + "/sessions/a.jsonl"));
  // The allowed root frees only the folder it names; the sessions of a project remain guarded.
  EXPECT_FALSE(open.Check(s + "/projects/p1/sessions/x.jsonl"));
  for (const std::string& n : open.HintNeedles()) EXPECT_EQ(n.find("/sessions"), std::string::npos) << n;

  // The hint ignores case, so SESSIONS is recognised just like sessions.
  EXPECT_NE(g.CommandHint("", "cat " + s + "/SESSIONS/a.jsonl").find("WARNING: this command referenced"),
            std::string::npos);
  // A bare relative name counts only when the working directory makes it session data: "sessions"
  // warns from the state root but not from its parent.
  EXPECT_NE(g.CommandHint(s, "ls sessions").find("WARNING"), std::string::npos);
  EXPECT_EQ(g.CommandHint(dir().string(), "ls sessions"), "");
  EXPECT_EQ(g.CommandHint("", ""), "");
}

TEST_F(ConfineFS, HomeRelativeHintNeedle) {
  // HOME is replaced before the guard is built, so that the state folder lies below it and a
  // command may name it through ~, here also in different case.
  platform::ScopedEnv env({{"HOME", dir().string()}});
  const fs::path state = dir() / ".local" / "state" / "quillmot";
  fs::create_directories(state);
  const SessionDataGuard g = NewSessionDataGuard(state.string(), {});
  EXPECT_NE(g.CommandHint("", "rm ~/.LOCAL/state/quillmot/sessions/x").find("WARNING"), std::string::npos);
}

TEST_F(ConfineFS, ConfigFilesNeedApproval) {
  const fs::path work = dir() / "w";
  const fs::path home = dir() / "home";
  fs::create_directories(work / ".quillmot");
  fs::create_directories(home);
  const std::string userConfig = (home / "config.toml").string();
  WriteConfinement c;
  c.roots = realRoots({work.string()});
  c.managed = NewManagedConfigPaths({userConfig});
  c.project = ProjectConfigPaths(work.string());
  // This context carries no approver, so a write that needs approval is refused at once, with a
  // text that offers other ways forward.
  const Context bare;

  EXPECT_EQ(ErrText(confineWrite(bare, c, userConfig)),
            "path \"" + userConfig +
                "\" is a Quillmot-managed config file outside the writable roots; writing it requires interactive "
                "user approval, which this session cannot provide. Ask the user to retry in an interactive session, "
                "or to add the directory to [sandbox] allow_write in quillmot.toml");
  // Unlike the user file, this one lies inside the writable root and still needs approval; being
  // within the roots is not enough for project configuration.
  const std::string projectToml = (work / "quillmot.toml").string();
  EXPECT_EQ(ErrText(confineWrite(bare, c, projectToml)),
            "path \"" + projectToml +
                "\" is a Quillmot project config file; writing it requires interactive user approval, which this "
                "session cannot provide. Ask the user to edit it themselves or to retry in an interactive session");
  EXPECT_FALSE(confineWrite(bare, c, (work / ".quillmot" / "settings.json").string()));
  EXPECT_TRUE(confineWrite(bare, c, (work / "src.txt").string()));
  // Previews never ask.
  EXPECT_TRUE(confinePreview(c, userConfig));
  EXPECT_TRUE(confinePreview(c, projectToml));

  // Both targets must give the same outcome in each row. An empty reason yields the stock refusal,
  // while "not now" replaces it entirely. In the last row session is true, so the write passes
  // with no question asked, even though approve is false.
  struct Case {
    bool approve;
    std::string reason;
    bool session;
    std::string want;
    size_t asked;
  } cases[] = {
      {false, "", false,
       "the user declined this Quillmot config write — do not retry it; ask how they would like to proceed.", 1},
      {false, "not now", false, "not now", 1},
      {true, "", false, "", 1},
      {false, "", true, "", 0},
  };
  for (const auto& k : cases) {
    for (const std::string& target : {userConfig, projectToml}) {
      // A new approver for each target starts the count of questions at zero.
      auto approver = std::make_shared<testing::RecordingApprover>(k.approve, k.reason, k.session);
      const Context ctx = WithConfigWriteApprover(bare, approver);
      EXPECT_EQ(ErrText(confineWrite(ctx, c, target)), k.want) << target;
      EXPECT_EQ(approver->asked.size(), k.asked) << target;
    }
  }
  // The same user file inside a writable root needs no question.
  c.roots = realRoots({work.string(), home.string()});
  // With no approver in the context, this can succeed only if the approval step is skipped, which
  // holds for the user file but not for project files.
  EXPECT_TRUE(confineWrite(bare, c, userConfig));
}

TEST_F(ConfineFS, ForbiddenAndSensitiveReads) {
  const fs::path secret = dir() / "secret";
  fs::create_directories(secret);
  fs::create_directory_symlink(secret, dir() / "alias");
  const std::vector<std::string> forbid = realRoots({secret.string()});
  EXPECT_TRUE(confineRead(forbid, (secret / "a.txt").string()));
  // The link's own path is outside the forbidden root; the read is refused because the path is
  // resolved before it is compared.
  EXPECT_TRUE(confineRead(forbid, (dir() / "alias" / "a.txt").string()));
  EXPECT_FALSE(confineRead(forbid, (dir() / "a.txt").string()));

  platform::ScopedEnv env({{"HOME", dir().string()}});
  // Names match without regard to case, as .ENV and cert.PEM show, and the files need not exist.
  // HOME was set above so that the last entry falls in ~/.ssh.
  const std::vector<std::string> sensitive{"/w/.ENV", "/w/cert.PEM", "/w/id.key", "/w/.git-credentials",
                                           (dir() / ".ssh" / "id_ed25519").string()};
  // The same list is readable while protection is off, so the refusals that follow come from the
  // switch alone.
  for (const std::string& p : sensitive) EXPECT_FALSE(confineRead({}, p)) << p;
  secrets::SetProtectSensitiveFiles(true);
  for (const std::string& p : sensitive) EXPECT_TRUE(confineRead({}, p)) << p;
  EXPECT_FALSE(confineRead({}, "/w/main.go"));
  secrets::SetProtectSensitiveFiles(false);
}

// A walk checks a folder once and its files by name: every answer must be
// the one the file's whole path gets, folder after folder, with protection
// off and on.
TEST_F(ConfineFS, FilesCheckedByFolderAnswerAsTheirWholePaths) {
  // The forbidden roots below are joined by hand without realRoots, so the base must already be a
  // real path.
  const std::string base = *realPath(dir().string());
  platform::ScopedEnv env({{"HOME", base}});
  const std::vector<std::string> forbid{base + "/secret", base + "/work/blocked.txt"};
  // The work folder comes first and last, to return to it after others were checked, and
  // blocked.txt also serves as a folder, to cover a forbidden file as parent.
  const std::string folders[] = {base + "/work", base + "/secret", base + "/secret/deep", base,
                                 base + "/.ssh", base + "/.ssh/keys", base + "/work/blocked.txt", base + "/work"};
  // The name notes.key.txt contains a key suffix but does not end in it.
  const char* names[] = {"a.txt", "blocked.txt", "BLOCKED.TXT", "secret", ".ssh", ".env", "id.PEM", "notes.key.txt"};
  // One object serves all 192 combinations (3 settings, 8 folders, 8 names), so anything it
  // remembers about a folder must not leak into another or outlive a change of the switch.
  ReadConfinement rc(forbid);
  for (bool protect : {false, true, false}) {
    secrets::SetProtectSensitiveFiles(protect);
    for (const std::string& folder : folders) {
      for (const char* name : names) {
        const std::string whole = folder + "/" + name;
        EXPECT_EQ(rc.RefusedIn(folder, name), confineRead(forbid, whole)) << whole << " protect=" << protect;
        EXPECT_EQ(rc.Refused(whole, false), confineRead(forbid, whole)) << whole << " protect=" << protect;
      }
    }
  }
  secrets::SetProtectSensitiveFiles(false);
  // The answers are not all the same: the table tells refused files from others.
  EXPECT_TRUE(rc.RefusedIn(base + "/work", "blocked.txt"));
  EXPECT_FALSE(rc.RefusedIn(base + "/work", "a.txt"));
}

}  // namespace
}  // namespace qm::tool::builtin
