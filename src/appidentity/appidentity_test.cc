/*
 * Checks the shortcut repair against two shells, and the desktop entry text functions on their
 * own. An in-memory Windows shell holds shortcuts, folders and injected failures, so the Windows
 * path rules can run without Windows; its counters show what was saved and announced. The last
 * test drives the system's real shell over .desktop files in a temporary folder, with the
 * environment pointing the known folders there. The first and last tests run the repair twice,
 * since a repaired shortcut must not be written again.
 */
#include "appidentity/appidentity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "appidentity/desktop_entry.h"
#include "base/ascii.h"
#include "path/path.h"
#include "platform/env.h"
#include "testing/temp_dir.h"

namespace qm::appidentity {
namespace {

namespace fs = std::filesystem;

// A Windows shell over made-up files: folders, shortcuts with a target and
// an id, and the ways a shell call fails (as the real one reports them).
class windowsShell final : public Shell {
 public:
  // What one shortcut file holds. saves counts the identity writes, so a test can tell an
  // untouched shortcut from one rewritten with the same text.
  struct link {
    std::string target;
    std::string id;
    bool readOnly = false;
    int saves = 0;
  };
  // The defaults describe a shortcut that carries no identity and can be loaded.
  static link to(std::string target, std::string id = "", bool readOnly = false) { return {std::move(target), std::move(id), readOnly, 0}; }

  PathStyle style() const override { return PathStyle::Windows; }
  std::string shortcutName() const override { return "Quillmot.lnk"; }
  std::string shortcutExtension() const override { return ".lnk"; }
  std::vector<std::string> rootExecutables() const override {
    return {"quillmot-launcher.exe", "Quillmot.exe", "quillmot-desktop.exe"};
  }
  std::string desktopExecutable() const override { return "quillmot-desktop.exe"; }
  // A place erased from the map becomes an error, which lets a test take one known folder away.
  Result<std::string> knownFolder(Place p) override {
    auto it = places.find(p);
    if (it == places.end()) return Failf("SHGetKnownFolderPath failed");
    return it->second;
  }
  // Refusal comes before absence: a folder in unlistable fails even when it is not in folders.
  // Only shortcuts directly in the folder are listed, so subfolders do not appear.
  Result<std::vector<DirEntry>> list(const std::string& dir, bool& missing) override {
    if (unlistable.contains(key(dir))) return Failf("open {}: Access is denied.", dir);
    if (!folders.contains(key(dir))) {
      missing = true;
      return std::vector<DirEntry>{};
    }
    std::vector<DirEntry> out;
    for (const auto& [k, l] : links) {
      // The listing gives back the spelling passed to add, since the map's key is only a
      // comparison form.
      if (key(path::Dir(names.at(k), PathStyle::Windows)) == key(dir)) {
        out.push_back({path::Base(names.at(k), PathStyle::Windows), false});
      }
    }
    return out;
  }
  Result<EntryKind> inspect(const std::string& p) override {
    if (links.contains(key(p))) return EntryKind::Regular;
    if (folders.contains(key(p))) return EntryKind::Other;
    return EntryKind::Missing;
  }
  // This shell has no links, so two paths are one file only when their keys match and the path is
  // a registered folder or executable.
  bool sameFile(const std::string& a, const std::string& b) override {
    return key(a) == key(b) && (folders.contains(key(a)) || exes.contains(key(a)));
  }
  Result<std::unique_ptr<loadedShortcut>> loadShortcut(const std::string& p) override {
    // at throws for a path that was not added, so loading a missing shortcut would fail the test.
    link& l = links.at(key(p));
    // Fails at load, before the target or the identity can be read.
    if (l.readOnly) return Fail(checkHRESULT("IPersistFile.Load", 0x80070005));
    return std::unique_ptr<loadedShortcut>(std::make_unique<handle>(l));
  }
  void notifyShortcutChanged(const std::string& p) override { notified.push_back(p); }
  Result<std::function<void()>> initialize() override {
    // Counts the undo calls, so a test can see that each set-up is paired with one.
    return std::function<void()>([this] { ++undone; });
  }

  // Registers the parent folder as well; without it list would report the folder missing, and a
  // shortcut without a fixed name would go unseen.
  void add(const std::string& p, link l) {
    links[key(p)] = std::move(l);
    names[key(p)] = p;
    folders.insert(key(path::Dir(p, PathStyle::Windows)));
  }
  link& at(const std::string& p) { return links.at(key(p)); }
  static std::string key(std::string_view p) { return path::ComparisonKey(p, PathStyle::Windows); }

  std::map<Place, std::string> places = {{Place::Desktop, R"(C:\Users\a\Desktop)"},
                                         {Place::Programs, R"(C:\Users\a\Start Menu\Programs)"},
                                         {Place::TaskbarPins, R"(C:\Users\a\AppData\Roaming\Microsoft\Internet Explorer\Quick Launch\User Pinned\TaskBar)"}};
  // These sets and the two maps below hold key() forms, so a test that inserts directly has to
  // pass its paths through key() first.
  std::set<std::string> folders, unlistable, exes;
  std::map<std::string, link> links;
  std::map<std::string, std::string> names;
  std::vector<std::string> notified;
  int undone = 0;

 private:
  // Writes go straight into the shell's stored link, where the test reads them back. The reference
  // means a handle must not outlive its shell.
  struct handle final : loadedShortcut {
    explicit handle(link& l) : l(l) {}
    Result<std::string> targetPath() override { return l.target; }
    Result<std::string> appUserModelID() override { return l.id; }
    Result<> setAppUserModelID(std::string_view id) override {
      l.id = std::string(id);
      ++l.saves;
      return Ok();
    }
    link& l;
  };
};

constexpr const char* kRoot = R"(C:\Program Files\Quillmot)";

// Three shortcuts are repaired for three reasons: no identity, another identity, and one that
// differs only in case. The foreign one has the right name but the wrong target; notOurs has the
// right target but a name that keeps it from being a candidate.
TEST(ShortcutRepair, OwnedWindowsShortcutsAreRepairedOnceAndOthersLeftAlone) {
  windowsShell sh;
  sh.folders.insert(windowsShell::key(kRoot));
  sh.folders.insert(windowsShell::key(std::string(kRoot) + R"(\versions)"));
  const std::string start = sh.places[Place::Programs] + R"(\Quillmot.lnk)";
  const std::string pinned = sh.places[Place::TaskbarPins] + R"(\Quillmot (2).lnk)";
  const std::string foreign = sh.places[Place::Desktop] + R"(\Quillmot.lnk)";
  // Found by listing the root. Its extension and its target differ in case from what the shell
  // states, and both are compared without case.
  const std::string cased = std::string(kRoot) + R"(\quillmot beta.LNK)";
  const std::string notOurs = sh.places[Place::TaskbarPins] + R"(\MyQuillmot.lnk)";
  sh.add(start, windowsShell::to(std::string(kRoot) + R"(\quillmot-launcher.exe)"));
  sh.add(pinned, windowsShell::to(std::string(kRoot) + R"(\versions\v2.9.0\quillmot-desktop.exe)", "Other"));
  sh.add(foreign, windowsShell::to(R"(C:\Windows\notepad.exe)"));
  sh.add(cased, windowsShell::to(R"(c:\program files\QUILLMOT\Quillmot.exe)", "quillmot"));
  sh.add(notOurs, windowsShell::to(std::string(kRoot) + R"(\Quillmot.exe)"));

  EXPECT_FALSE(RepairOwnedShortcuts(sh, kRoot));
  EXPECT_EQ(sh.at(start).id, "Quillmot");
  EXPECT_EQ(sh.at(pinned).id, "Quillmot");
  EXPECT_EQ(sh.at(cased).id, "Quillmot") << "another case is another id";
  EXPECT_EQ(sh.at(foreign).saves, 0);
  EXPECT_EQ(sh.at(foreign).id, "");
  EXPECT_EQ(sh.at(notOurs).saves, 0) << "not a product-named shortcut";
  EXPECT_EQ(sh.notified.size(), 3u);
  // One undo for the whole run, however many shortcuts it went through.
  EXPECT_EQ(sh.undone, 1);

  EXPECT_FALSE(RepairOwnedShortcuts(sh, kRoot));
  EXPECT_EQ(sh.notified.size(), 3u) << "a second run changes nothing";
  for (const auto& p : {start, pinned, cased}) EXPECT_EQ(sh.at(p).saves, 1) << p;
}

TEST(ShortcutRepair, MissingPlacesAreNoErrorsWhileUnreadableOnesAreJoined) {
  windowsShell sh;
  // Nothing exists: no candidate is there, no error.
  EXPECT_FALSE(RepairOwnedShortcuts(sh, kRoot));
  // A blank root and "." end the run before any folder is looked at.
  EXPECT_FALSE(RepairOwnedShortcuts(sh, "  "));
  EXPECT_FALSE(RepairOwnedShortcuts(sh, "."));

  // Sets up three separate problems: the pins folder cannot be listed, the desktop folder is
  // unknown, and the Start menu shortcut fails to load.
  sh.unlistable.insert(windowsShell::key(sh.places[Place::TaskbarPins]));
  sh.places.erase(Place::Desktop);
  const std::string ro = sh.places[Place::Programs] + R"(\Quillmot.lnk)";
  sh.add(ro, windowsShell::to(std::string(kRoot) + R"(\Quillmot.exe)", "", true));
  const Error err = RepairOwnedShortcuts(sh, kRoot);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("SHGetKnownFolderPath failed"), std::string::npos) << err.Message();
  EXPECT_NE(err.Message().find("Access is denied."), std::string::npos) << err.Message();
  // The path in front is added by the wrapping in RepairOwnedShortcuts; the rest is the text built
  // by checkHRESULT.
  EXPECT_NE(err.Message().find(ro + ": IPersistFile.Load failed with HRESULT 0x80070005"), std::string::npos)
      << err.Message();
  // Three problems joined by line breaks leave 2 breaks.
  EXPECT_EQ(std::count(err.Message().begin(), err.Message().end(), '\n'), 2) << "one problem a line";
}

TEST(ShortcutRepair, CandidatesKeepOrderAndTheFirstSpellingOfEachPath) {
  windowsShell sh;
  // Equal to the fixed name without case, so it falls together with the first candidate, whose
  // spelling stays.
  sh.add(std::string(kRoot) + R"(\QUILLMOT.LNK)", windowsShell::to(""));
  sh.add(std::string(kRoot) + R"(\Quillmot (2).lnk)", windowsShell::to(""));
  // The same file name in another folder is another path, hence no duplicate.
  sh.add(sh.places[Place::TaskbarPins] + R"(\quillmot.lnk)", windowsShell::to(""));
  std::vector<Error> errs;
  const auto c = shortcutCandidates(sh, kRoot, errs);
  EXPECT_TRUE(errs.empty());
  // The order is the root's fixed name, the root's listing, desktop, programs, pins. Nothing
  // stands behind the desktop and programs paths, as existence is not checked at this step.
  const std::vector<std::string> want = {
      std::string(kRoot) + R"(\Quillmot.lnk)",
      std::string(kRoot) + R"(\Quillmot (2).lnk)",
      sh.places[Place::Desktop] + R"(\Quillmot.lnk)",
      sh.places[Place::Programs] + R"(\Quillmot.lnk)",
      sh.places[Place::TaskbarPins] + R"(\quillmot.lnk)",
  };
  EXPECT_EQ(c, want);
}

TEST(ShortcutRepair, NamesTargetsAndResultCodes) {
  struct nameCase {
    const char* name;
    bool want;
  };
  // Covers a numbered copy, a suffix, mixed case and a padded full path, then a wrong prefix, a
  // wrong last extension, no extension and a stem that is too short.
  for (const auto& c : std::initializer_list<nameCase>{{"Quillmot.lnk", true},
                                                       {"Quillmot (2).lnk", true},
                                                       {"quillmot-beta.LNK", true},
                                                       {" C:\\x\\QuillMot.Lnk ", true},
                                                       {"MyQuillmot.lnk", false},
                                                       {"Quillmot.lnk.txt", false},
                                                       {"Quillmot", false},
                                                       {"Quill.lnk", false}}) {
    EXPECT_EQ(quillmotShortcutName(c.name, ".lnk", PathStyle::Windows), c.want) << c.name;
  }

  windowsShell sh;
  // With the root registered, sameFile would say yes for the root itself. The Elsewhere targets
  // are refused because their folder differs, although one of them has the versions layout.
  sh.folders.insert(windowsShell::key(kRoot));
  struct targetCase {
    std::string target;
    bool want;
  };
  const std::string r = kRoot;
  // Quillmot.exe counts directly in the root but not under versions, where only the desktop
  // program does.
  for (const auto& c : std::vector<targetCase>{{r + R"(\quillmot-launcher.exe)", true},
                                               {r + R"(\QUILLMOT.EXE)", true},
                                               {r + R"(\quillmot-desktop.exe)", true},
                                               {r + R"(\versions\v2.9.0\quillmot-desktop.exe)", true},
                                               {r + R"(\Versions\v2.9.0\Quillmot-Desktop.EXE)", true},
                                               {r + R"(\versions\v2.9.0\sub\quillmot-desktop.exe)", false},
                                               {r + R"(\versions\v2.9.0\Quillmot.exe)", false},
                                               {r + R"(\other.exe)", false},
                                               {R"(C:\Elsewhere\quillmot-desktop.exe)", false},
                                               {R"(C:\Elsewhere\versions\v1\quillmot-desktop.exe)", false},
                                               {"", false},
                                               {".", false}}) {
    EXPECT_EQ(ownedShortcutTarget(sh, c.target, kRoot), c.want) << c.target;
  }
  // A root of "." owns nothing, not even a target that is owned under the real root.
  EXPECT_FALSE(ownedShortcutTarget(sh, r + R"(\Quillmot.exe)", "."));

  EXPECT_FALSE(checkHRESULT("CoInitializeEx", 0));
  // Success is any non-negative code, not just zero.
  EXPECT_FALSE(checkHRESULT("CoInitializeEx", 1));
  EXPECT_EQ(checkHRESULT("CoCreateInstance(CLSID_ShellLink)", 0x80040154).Message(),
            "CoCreateInstance(CLSID_ShellLink) failed with HRESULT 0x80040154");
  EXPECT_EQ(checkHRESULT("IPersistFile.Save", 0x8000FFFF).Message(), "IPersistFile.Save failed with HRESULT 0x8000FFFF");
}

TEST(DesktopEntries, TheTargetAndTheWindowClassAreReadAndWrittenInTheirGroup) {
  // The action group has an Exec and a StartupWMClass of its own, and neither may be read or
  // changed. The quoted program path holds a space, and the %U after it is not part of the target.
  const std::string text =
      "# made by the installer\n[Desktop Entry]\nName=Quillmot\nExec=\"/opt/quill mot/quillmot-desktop\" %U\n"
      "Type=Application\n\n[Desktop Action new]\nExec=/bin/true\nStartupWMClass=Nope\n";
  auto e = ParseDesktopEntry(text);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Target, "/opt/quill mot/quillmot-desktop");
  EXPECT_EQ(e->WindowClass, "");
  const std::string fixed = WithWindowClass(text, "Quillmot");
  // The new line lands after Type, the group's last key line, so the blank line still parts the
  // two groups.
  EXPECT_EQ(fixed,
            "# made by the installer\n[Desktop Entry]\nName=Quillmot\nExec=\"/opt/quill mot/quillmot-desktop\" %U\n"
            "Type=Application\nStartupWMClass=Quillmot\n\n[Desktop Action new]\nExec=/bin/true\nStartupWMClass=Nope\n");
  EXPECT_EQ(ParseDesktopEntry(fixed)->WindowClass, "Quillmot");
  // An existing key is replaced in place.
  EXPECT_EQ(WithWindowClass("[Desktop Entry]\nStartupWMClass=quillmot\nExec=x\n", "Quillmot"),
            "[Desktop Entry]\nStartupWMClass=Quillmot\nExec=x\n");
  // One byte over the limit is already refused.
  EXPECT_FALSE(ParseDesktopEntry(std::string(kMaxDesktopEntry + 1, 'x')));
}

// The real files of this system: .desktop entries in the install root and
// the applications folder.
TEST(ShortcutRepair, LinuxDesktopEntriesOfTheProgramGetItsWindowClassOnce) {
  qm::testing::TempDir tmp;
  const fs::path root = tmp.Path() / "install";
  const fs::path apps = tmp.Path() / "data" / "applications";
  fs::create_directories(root / "versions" / "v2.9.0");
  fs::create_directories(apps);
  std::ofstream(root / "versions" / "v2.9.0" / "quillmot-desktop") << "#!/bin/sh\n";
  std::ofstream(root / "quillmot-desktop") << "#!/bin/sh\n";
  const fs::path owned = apps / "Quillmot.desktop";
  // Found by listing the root; its class differs from the identity in case alone, which is enough
  // for a rewrite.
  const fs::path pinned = root / "quillmot-next.desktop";
  const fs::path foreign = root / "Quillmot.desktop";
  const fs::path readOnly = root / "quillmot-old.desktop";
  std::ofstream(owned) << "[Desktop Entry]\nName=Quillmot\nExec=" << (root / "quillmot-desktop").string() << " %U\n";
  std::ofstream(pinned) << "[Desktop Entry]\nExec=" << (root / "versions" / "v2.9.0" / "quillmot-desktop").string()
                        << "\nStartupWMClass=quillmot\n";
  std::ofstream(foreign) << "[Desktop Entry]\nExec=/usr/bin/gedit\n";
  std::ofstream(readOnly) << "[Desktop Entry]\nExec=" << (root / "quillmot-desktop").string() << "\n";
  ::chmod(readOnly.c_str(), 0444);
  // A superuser opens files whatever their mode bits say, so the read-only entry is expected to
  // fail only for other users.
  const bool rootUser = ::geteuid() == 0;

  // Points the applications folder at the test's own data and the desktop at a folder that does
  // not exist, so the user's real folders stay out of the test.
  platform::ScopedEnv env({{"XDG_DATA_HOME", (tmp.Path() / "data").string()},
                           {"XDG_DESKTOP_DIR", (tmp.Path() / "no-desktop").string()}});
  auto shell = SystemShell();
  auto slurp = [](const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  const Error first = RepairOwnedShortcuts(*shell, root.string());
  if (!rootUser) {
    ASSERT_TRUE(first);
    EXPECT_NE(first.Message().find(readOnly.string() + ": load shortcut"), std::string::npos) << first.Message();
  }
  EXPECT_NE(slurp(owned).find("StartupWMClass=Quillmot\n"), std::string::npos) << slurp(owned);
  EXPECT_NE(slurp(pinned).find("StartupWMClass=Quillmot\n"), std::string::npos) << slurp(pinned);
  // It has the fixed candidate name, but gedit is not one of the program's executables, so the
  // file stays as it was.
  EXPECT_EQ(slurp(foreign), "[Desktop Entry]\nExec=/usr/bin/gedit\n");
  struct stat st{};
  ASSERT_EQ(::stat(owned.c_str(), &st), 0);
  const auto before = st.st_mtim;
  const auto inode = st.st_ino;
  (void)RepairOwnedShortcuts(*shell, root.string());
  ASSERT_EQ(::stat(owned.c_str(), &st), 0);
  // A save replaces the file by a rename, which would bring a new inode; the same inode and time
  // show that nothing was saved.
  EXPECT_EQ(st.st_ino, inode) << "a second run writes nothing";
  EXPECT_EQ(st.st_mtim.tv_nsec, before.tv_nsec);
}

}  // namespace
}  // namespace qm::appidentity
