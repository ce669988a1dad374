/*
 * Finds the shortcuts that may belong to an install root, keeps those whose target is one of the
 * program's executables, and writes the app identity into each that does not carry exactly that
 * text. Candidates are gathered by place and name first; each is then inspected, loaded and
 * checked by its target. System access goes through the Shell passed in, and the path style it
 * reports decides how paths are compared. A problem with one place or shortcut is collected while
 * the others go on, but a failed initialize ends the run.
 */
#include "appidentity/appidentity.h"

#include <fmt/format.h>

#include <set>

#include "base/ascii.h"
#include "path/path.h"

namespace qm::appidentity {

namespace {

std::string cleanTrimmed(std::string_view p, PathStyle style) {
  const std::string_view t = ascii::TrimSpace(p);
  if (t.empty()) return "";
  return path::Clean(t, style);
}

bool samePathText(std::string_view a, std::string_view b, PathStyle style) {
  return style == PathStyle::Windows ? ascii::EqualFold(a, b) : a == b;
}

}  // namespace

// Looks at the last path element only, so a full path works too: " C:\x\QuillMot.Lnk " gives the
// stem "quillmot" and matches, while "MyQuillmot.lnk" fails the prefix test.
bool quillmotShortcutName(std::string_view name, std::string_view extension, PathStyle style) {
  const std::string base = path::Base(ascii::TrimSpace(name), style);
  const std::string ext = path::Ext(base, style);
  if (!ascii::EqualFold(ext, extension)) return false;
  const std::string stem = ascii::ToLower(std::string_view(base).substr(0, base.size() - ext.size()));
  return stem.starts_with("quillmot");
}

std::vector<std::string> shortcutCandidates(Shell& shell, std::string_view root, std::vector<Error>& errs) {
  const PathStyle style = shell.style();
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](std::string_view p) {
    const std::string c = cleanTrimmed(p, style);
    if (c.empty()) return;
    // The key only detects duplicates; the first spelling seen is the one returned.
    if (seen.insert(path::ComparisonKey(c, style)).second) out.push_back(c);
  };
  auto addNamed = [&](const std::string& dir) {
    bool missing = false;
    auto entries = shell.list(dir, missing);
    if (!entries) {
      errs.push_back(entries.error());
      return;
    }
    for (const auto& e : *entries) {
      if (!e.Folder && quillmotShortcutName(e.Name, shell.shortcutExtension(), style)) {
        add(path::Join({dir, e.Name}, style));
      }
    }
  };
  auto folder = [&](Place p) -> std::string {
    auto dir = shell.knownFolder(p);
    if (!dir) {
      errs.push_back(dir.error());
      return "";
    }
    return *dir;
  };
  const std::string r(root);
  // Fixed names are added without checking that they exist; RepairOwnedShortcuts inspects each one
  // later.
  add(path::Join({r, shell.shortcutName()}, style));
  addNamed(r);
  for (Place p : {Place::Desktop, Place::Programs}) {
    const std::string dir = folder(p);
    if (!dir.empty()) add(path::Join({dir, shell.shortcutName()}, style));
  }
  if (const std::string pins = folder(Place::TaskbarPins); !pins.empty()) addNamed(pins);
  return out;
}

bool sameWindowsPathOrFile(Shell& shell, std::string_view a, std::string_view b) {
  const PathStyle style = shell.style();
  const std::string ca = path::Clean(a, style), cb = path::Clean(b, style);
  if (samePathText(ca, cb, style)) return true;
  // The disk is asked only when the last elements agree, so a link under another file name does
  // not count as the same program.
  if (samePathText(path::Base(ca, style), path::Base(cb, style), style)) return shell.sameFile(ca, cb);
  return false;
}

bool ownedShortcutTarget(Shell& shell, std::string_view target, std::string_view root) {
  const PathStyle style = shell.style();
  const std::string t = cleanTrimmed(target, style), r = cleanTrimmed(root, style);
  if (t.empty() || t == "." || r.empty() || r == ".") return false;
  for (const std::string& exe : shell.rootExecutables()) {
    if (sameWindowsPathOrFile(shell, t, path::Join({r, exe}, style))) return true;
  }
  const std::string desktop = shell.desktopExecutable();
  if (auto rel = path::Rel(r, t, style); rel && *rel != "." && *rel != "..") {
    const std::string up = std::string("..") + path::Separator(style);
    // A path that climbs out of the root is no release path. The separator is part of the test, so
    // a folder named "..x" is not taken for a climb.
    if (!rel->starts_with(up)) {
      std::vector<std::string> parts;
      size_t start = 0;
      for (size_t i = 0; i <= rel->size(); ++i) {
        if (i == rel->size() || (*rel)[i] == path::Separator(style)) {
          parts.push_back(rel->substr(start, i - start));
          start = i + 1;
        }
      }
      // versions\v2.9.0\quillmot-desktop.exe has 3 parts and passes; with a further folder before
      // the program it has 4 and does not.
      if (parts.size() == 3 && samePathText(parts[0], "versions", style) && samePathText(parts[2], desktop, style)) {
        return true;
      }
    }
  }
  // The root may be reached by another spelling, such as a link. Going up from the file past the
  // release and versions leaves a folder, which the shell compares with the root on disk.
  if (samePathText(path::Base(t, style), desktop, style)) {
    const std::string release = path::Dir(t, style);
    const std::string versions = path::Dir(release, style);
    if (samePathText(path::Base(versions, style), "versions", style) &&
        shell.sameFile(path::Dir(versions, style), r)) {
      return true;
    }
  }
  return false;
}

// True only once the identity is written; false for a foreign target or an identity that is
// already right.
Result<bool> repairOwnedShortcut(Shell& shell, const std::string& path, std::string_view root) {
  QM_ASSIGN_OR_RETURN(std::unique_ptr<loadedShortcut> link, shell.loadShortcut(path));
  QM_ASSIGN_OR_RETURN(std::string target, link->targetPath());
  if (!ownedShortcutTarget(shell, target, root)) return false;
  QM_ASSIGN_OR_RETURN(std::string id, link->appUserModelID());
  // Compared with case, so "quillmot" is still rewritten.
  if (id == kAppUserModelID) return false;
  QM_TRY(link->setAppUserModelID(kAppUserModelID));
  return true;
}

Error RepairOwnedShortcuts(Shell& shell, std::string_view rawRoot) {
  const std::string root = cleanTrimmed(rawRoot, shell.style());
  if (root.empty() || root == ".") return Error();
  std::vector<Error> errs;
  const std::vector<std::string> candidates = shortcutCandidates(shell, root, errs);
  if (candidates.empty()) return Error::Join(std::move(errs));
  // Once this succeeds the undo at the end has to run, which is why the loop continues on an error
  // instead of returning.
  auto undo = shell.initialize();
  if (!undo) {
    errs.push_back(undo.error());
    return Error::Join(std::move(errs));
  }
  for (const std::string& p : candidates) {
    auto kind = shell.inspect(p);
    if (!kind) {
      errs.push_back(kind.error());
      continue;
    }
    // Missing files, folders and links are passed over before anything is opened.
    if (*kind != EntryKind::Regular) continue;
    auto changed = repairOwnedShortcut(shell, p, root);
    if (!changed) {
      errs.push_back(Wrap(changed.error(), "{}", p));
      continue;
    }
    if (*changed) shell.notifyShortcutChanged(p);
  }
  if (*undo) (*undo)();
  return Error::Join(std::move(errs));
}

Error checkHRESULT(std::string_view operation, uint32_t code) {
  // The top bit marks failure: 0 and 1 stay non-negative, while 0x80070005 turns negative as
  // int32_t.
  if (static_cast<int32_t>(code) >= 0) return Error();
  return Errorf("{} failed with HRESULT 0x{:08X}", operation, code);
}

}  // namespace qm::appidentity
