/*
 * Decides which paths may be read and written. A path is first turned into its real, link-free
 * form by realPath and then compared with root folders through within or withinFold, so a link is
 * judged by its target. Reads go through confineRead, or through ReadConfinement, which remembers
 * the last folder to judge many files cheaply; both answer true to refuse. Writes go through
 * confineWrite, which combines the writable roots, the session temp folder, SessionDataGuard and
 * the user's approval for configuration files. Roots are compared as given, so they have to be
 * resolved beforehand.
 */
#include "tool_builtin/confine.h"
#include "tool_builtin/read_confinement.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <cerrno>
#include <cstdlib>

#include "fileutil/paths.h"
#include "path/path.h"
#include "platform/oserror.h"
#include "platform/userdirs.h"
#include "secrets/secrets.h"
#include "text/printf.h"
#include "text/strings.h"
#include "tool/call_context.h"

namespace qm::tool::builtin {
namespace {

// Only paths in the host's own style can be looked up on disk; for another style the code below
// compares text alone.
bool HostStyle(PathRules rules) { return rules.style == HostRules().style; }

std::string Lower(std::string_view s, bool fold) { return fold ? text::ToLower(s) : std::string(s); }

// Gives a path the form in which CommandHint searches: forward slashes and lower case. The
// backslashes are replaced whatever the style, because CommandHint does the same to the command
// and both sides have to agree.
std::string SlashLower(std::string_view p, PathRules rules) {
  std::string s = path::ToSlash(p, rules.style);
  std::replace(s.begin(), s.end(), '\\', '/');
  return text::ToLower(s);
}

// The relative path from base to p when p lies below base (not base itself).
std::optional<std::string> RelBelow(std::string_view base, std::string_view p, PathRules rules) {
  auto rel = path::Rel(base, p, rules.style);
  // The separator is part of the test so that a name which merely starts with two dots, such as
  // "..cache", still counts as below base.
  if (!rel || *rel == "." || *rel == ".." || rel->starts_with(std::string("..") + path::Separator(rules.style))) {
    return std::nullopt;
  }
  return *rel;
}

}  // namespace

namespace {

// The path as the system opens it: each link, /proc's own ones too, is
// followed before a ".." after it applies, so "/proc/self/cwd/.." is the
// folder above the working one, never "/proc". A path that does not exist
// yet resolves its longest existing start and keeps the rest as written; an
// entry that exists but does not resolve (a dangling link, a pipe's name
// under /proc) fails.
Result<std::string> physicalPath(const std::string& abs, PathRules rules) {
  // Handles a path that exists in full. Given a null buffer, realpath allocates the result, so it
  // is copied and then freed.
  if (char* r = ::realpath(abs.c_str(), nullptr)) {
    std::string out(r);
    ::free(r);
    return out;
  }
  // Only a missing entry or a non-folder in the middle leads on to the walk below; other errors,
  // such as a denied search or a loop of links, fail here.
  if (errno != ENOENT && errno != ENOTDIR) return Fail(platform::NewOSError("resolve", abs, errno));
  std::vector<std::string> parts;
  for (std::string_view part : text::Split(std::string_view(abs).substr(1), "/")) {
    // Empty and "." parts drop out, but ".." is kept, because its meaning depends on where the
    // links before it lead.
    if (!part.empty() && part != ".") parts.emplace_back(part);
  }
  std::string real = "/";
  // With /w a link to /data/w that has no entry "new", the path /w/new/a.txt takes real from "/"
  // to "/data/w", stops at "new" and yields /data/w/new/a.txt.
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string next = path::Join({real, parts[i]}, rules.style);
    if (parts[i] != "..") {
      char* r = ::realpath(next.c_str(), nullptr);
      if (r) {
        real = r;
        ::free(r);
        continue;
      }
      struct stat st {};
      // lstat does not follow the last link, so success means the name exists although realpath
      // failed. It must not pass for a new file: opening a dangling link for creation would create
      // its target, wherever that is.
      if (::lstat(next.c_str(), &st) == 0) return Fail(platform::NewOSError("resolve", abs, ENOENT));
    } else if (::access(real.c_str(), F_OK) == 0) {
      // No links are left in real, so its parent by text is also its parent on disk.
      real = path::Dir(real, rules.style);
      continue;
    }
    std::vector<std::string> rest{real};
    rest.insert(rest.end(), parts.begin() + static_cast<std::ptrdiff_t>(i), parts.end());
    return path::Join(rest, rules.style);
  }
  return real;
}

}  // namespace

// A relative path of another style fails, since this system's working folder says nothing about
// it.
Result<std::string> realPath(std::string_view p, PathRules rules) {
  if (path::IsAbs(p, rules.style)) {
    // Another system's paths are only compared, never looked up.
    if (!HostStyle(rules)) return path::Clean(p, rules.style);
    return physicalPath(std::string(p), rules);
  }
  if (!HostStyle(rules)) return Failf("can't make {} absolute", p);
  QM_ASSIGN_OR_RETURN(std::string a, fileutil::Abs(p));
  return physicalPath(a, rules);
}

// Resolves the roots so that within can compare plain text. A root that cannot be resolved is left
// out, so the result may be shorter than the input.
std::vector<std::string> realRoots(const std::vector<std::string>& roots, PathRules rules) {
  std::vector<std::string> out;
  for (const std::string& r : roots) {
    if (auto real = realPath(r, rules)) out.push_back(std::move(*real));
  }
  return out;
}

// Compares whole path parts, not string prefixes: for root /w, the path /w/a gives "a" and is
// inside, while /wx gives "../wx" and is outside. The root itself counts as inside, unlike in
// RelBelow. Neither path is resolved here.
bool within(std::string_view root, std::string_view p, PathRules rules) {
  auto rel = path::Rel(root, p, rules.style);
  if (!rel) return false;
  if (*rel == ".") return true;
  if (*rel == ".." || rel->starts_with(std::string("..") + path::Separator(rules.style))) return false;
  return true;
}

// confineRead compares this way, so under folding rules another spelling of a forbidden folder is
// still recognized; confine compares exact case.
bool withinFold(std::string_view root, std::string_view p, PathRules rules) {
  if (!rules.fold) return within(root, p, rules);
  return within(text::ToLower(root), text::ToLower(p), rules);
}

// An empty list means no confinement, and any path passes. Otherwise p must resolve and lie in one
// of the roots. Because links are followed first, a link inside the workspace that leads outside
// is refused.
Result<> confine(const std::vector<std::string>& roots, std::string_view p, PathRules rules) {
  if (roots.empty()) return Ok();
  auto real = realPath(p, rules);
  if (!real) return Fail(text::GoErrorf("resolve %s: %w", p, real.error()));
  for (const std::string& root : roots) {
    if (within(root, *real, rules)) return Ok();
  }
  return Fail(Error::New(text::Sprintf(
      "path %q is outside the writable roots (writes are confined to %s); write inside the workspace or a "
      "configured allow_write root, or widen [sandbox] workspace_root / allow_write in quillmot.toml",
      p, text::Join(roots, ", "))));
}

namespace {

// Goes by the name alone, in any folder and any case: "Server.KEY" is caught by its ending, while
// the three dot names must match in full.
bool sensitiveFileName(std::string_view name) {
  const std::string base = text::ToLower(name);
  if (base == ".env" || base == ".netrc" || base == ".git-credentials") return true;
  for (const char* ext : {".pem", ".key", ".p12", ".pfx"}) {
    if (base.ends_with(ext)) return true;
  }
  return false;
}

}  // namespace

// The name test comes first because it needs no home folder. Links are not followed here, so
// callers pass the real path.
bool sensitiveReadPath(std::string_view p, PathRules rules) {
  const std::string cleaned = path::Clean(p, rules.style);
  if (sensitiveFileName(path::Base(cleaned, rules.style))) return true;
  auto home = platform::UserHomeDir();
  if (!home || home->empty()) return false;
  for (const std::string& place : secrets::SensitiveHomePaths(path::ToSlash(*home, rules.style))) {
    if (withinFold(path::FromSlash(place, rules.style), cleaned, rules)) return true;
  }
  return false;
}

// Recognizes another hard link to a protected file, which no path comparison can show, by device
// and inode number. A file with a single link has no second name and returns at once. Roots that
// are folders do not match, as only regular files are compared; ~/.ssh is listed one level deep,
// and only while sensitive files are protected.
bool protectedIdentity(const std::vector<std::string>& forbidRoots, uint64_t links, uint64_t dev, uint64_t ino) {
  if (links <= 1) return false;
  auto same = [&](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_dev) == dev &&
           static_cast<uint64_t>(st.st_ino) == ino;
  };
  for (const std::string& root : forbidRoots) {
    if (same(root)) return true;
  }
  if (!secrets::ProtectSensitiveFiles()) return false;
  auto home = platform::UserHomeDir();
  if (!home || home->empty()) return false;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(path::Join({*home, ".ssh"}, HostRules().style), ec), end;
       !ec && it != end; it.increment(ec)) {
    if (same(it->path().string())) return true;
  }
  return false;
}

// True means the read is refused. With nothing to protect it returns before touching the disk.
// Path comparisons come first, and only a regular file that passes them has its link count and
// inode handed to protectedIdentity.
bool confineRead(const std::vector<std::string>& forbidRoots, std::string_view p, PathRules rules) {
  const bool protect = secrets::ProtectSensitiveFiles();
  if (forbidRoots.empty() && !protect) return false;
  auto real = realPath(p, rules);
  // What cannot be resolved cannot be shown to lie outside what is protected.
  if (!real) return true;
  if (protect && sensitiveReadPath(*real, rules)) return true;
  for (const std::string& root : forbidRoots) {
    if (withinFold(root, *real, rules)) return true;
  }
  // Another name of a protected file is the protected file.
  if (!HostStyle(rules)) return false;
  struct stat st {};
  return ::stat(real->c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         protectedIdentity(forbidRoots, static_cast<uint64_t>(st.st_nlink), static_cast<uint64_t>(st.st_dev),
                           static_cast<uint64_t>(st.st_ino));
}

namespace {

// The path comparisons of confineRead for a path whose real form is already known; it resolves
// nothing.
bool refusedReal(const std::vector<std::string>& forbidRoots, std::string_view real, PathRules rules) {
  if (secrets::ProtectSensitiveFiles() && sensitiveReadPath(real, rules)) return true;
  for (const std::string& root : forbidRoots) {
    if (withinFold(root, real, rules)) return true;
  }
  return false;
}

}  // namespace

// The list is kept by address, so it must outlive this object. It must also stay unchanged between
// calls, since RefusedIn does not notice a change while it is asked about the same folder.
ReadConfinement::ReadConfinement(const std::vector<std::string>& forbidRoots, PathRules rules)
    : forbid_(&forbidRoots), rules_(rules) {}

// The flag says that the entry is itself a link; it then needs its own resolution and goes to
// confineRead. For other entries only the folder is resolved and remembered, so 1000 files in one
// folder take one realPath call.
bool ReadConfinement::Refused(std::string_view p, bool link) {
  if (forbid_->empty() && !secrets::ProtectSensitiveFiles()) return false;
  if (link || !HostStyle(rules_) || !path::IsAbs(p, rules_.style)) return confineRead(*forbid_, p, rules_);
  const std::string clean = path::Clean(p, rules_.style);
  const std::string dir = path::Dir(clean, rules_.style);
  // A folder that failed to resolve is tried again at the next call, and its entries go to
  // confineRead meanwhile.
  if (dir != dir_ || !dirResolved_) {
    dir_ = dir;
    auto real = realPath(dir, rules_);
    dirResolved_ = real.has_value();
    if (real) realDir_ = std::move(*real);
  }
  if (!dirResolved_) return confineRead(*forbid_, p, rules_);
  return RefusedIn(realDir_, path::Base(clean, rules_.style));
}

bool ReadConfinement::RefusedIn(std::string_view realDir, std::string_view name) {
  const bool protect = secrets::ProtectSensitiveFiles();
  if (forbid_->empty() && !protect) return false;
  // Not a link itself: its real path is its folder's real path and its name.
  if (!HostStyle(rules_) || name.find('/') != std::string_view::npos) {
    return refusedReal(*forbid_, path::Join({realDir, name}, rules_.style), rules_);
  }
  // The protect setting is part of the key because it changes which roots apply, so a switch
  // between calls rebuilds the cache.
  if (!inDirKnown_ || realDir != inDir_ || protect != inDirProtect_) {
    // A root refuses a file of this folder when the folder lies in it or the
    // root is that very file: worked out once, the files compare names only.
    inDir_ = realDir;
    inDirKnown_ = true;
    inDirProtect_ = protect;
    inDirRefused_ = false;
    inDirNames_.clear();
    std::vector<std::string> roots = *forbid_;
    if (protect) {
      if (auto home = platform::UserHomeDir(); home && !home->empty()) {
        for (const std::string& place : secrets::SensitiveHomePaths(path::ToSlash(*home, rules_.style))) {
          roots.push_back(path::FromSlash(place, rules_.style));
        }
      }
    }
    for (const std::string& root : roots) {
      const std::string clean = path::Clean(root, rules_.style);
      if (withinFold(clean, realDir, rules_)) inDirRefused_ = true;
      // A root directly inside this folder is remembered by its last name. With root /h/u/.ssh,
      // folder /h/u stores ".ssh", whereas folder /h/u/.ssh sets inDirRefused_ above.
      if (Lower(path::Dir(clean, rules_.style), rules_.fold) == Lower(realDir, rules_.fold)) {
        inDirNames_.push_back(Lower(path::Base(clean, rules_.style), rules_.fold));
      }
    }
  }
  if (inDirRefused_) return true;
  if (protect && sensitiveFileName(name)) return true;
  if (inDirNames_.empty()) return false;
  const std::string key = Lower(name, rules_.fold);
  return std::find(inDirNames_.begin(), inDirNames_.end(), key) != inDirNames_.end();
}

// ---- Session data guard ----

bool SessionDataGuard::AllowedLocked(const std::string& p) const {
  // The caller must have folded p already; only the roots are folded here.
  for (const std::string& root : allowRoots_) {
    if (within(Lower(root, rules_.fold), p, rules_)) return true;
  }
  return false;
}

// Matches settings.json directly in the state root; deeper down the relative path is longer and
// differs. An allowed root that contains the file lifts the rule.
bool SessionDataGuard::SecurityFile(std::string_view real) const {
  const std::string p = Lower(real, rules_.fold);
  if (AllowedLocked(p)) return false;
  auto rel = path::Rel(Lower(stateRoot_, rules_.fold), p, rules_.style);
  return rel && *rel == "settings.json";
}

// Recognizes three places: anything under sessions, certain names directly in the state root, and
// anything under projects/<folder>/sessions. So projects/p1/sessions/a.json splits into p1,
// sessions and a.json and matches on its second part, while projects/p1/notes.txt does not match.
bool SessionDataGuard::SessionData(std::string_view real) const {
  const std::string p = Lower(real, rules_.fold);
  if (AllowedLocked(p)) return false;
  const std::string root = Lower(stateRoot_, rules_.fold);
  const char sep = path::Separator(rules_.style);
  if (within(path::Join({root, "sessions"}, rules_.style), p, rules_)) return true;
  if (auto rel = RelBelow(root, p, rules_); rel && rel->find(sep) == std::string::npos) {
    const std::string name = text::ToLower(*rel);
    if (name.starts_with("desktop-") || name == "crash-pending.json" || name == "metrics-pending.json") return true;
  }
  if (auto rel = RelBelow(path::Join({root, "projects"}, rules_.style), p, rules_)) {
    const auto parts = text::Split(*rel, std::string_view(&sep, 1));
    if (parts.size() >= 2 && parts[1] == "sessions") return true;
  }
  return false;
}

// An empty stateRoot_ marks a guard that is switched off. The two tests are kept apart because
// each has its own explanation for the caller.
Result<> SessionDataGuard::Check(std::string_view p) const {
  if (stateRoot_.empty()) return Ok();
  auto real = realPath(p, rules_);
  if (!real) return Ok();
  if (SecurityFile(*real)) {
    return Fail(Error::New(text::Sprintf(
        "path %q is a Quillmot security boundary file (%s holds the global hooks; hooks execute arbitrary shell "
        "commands on every future session). Agents may not modify it. Ask the user to edit it themselves, or to "
        "add the directory to [sandbox] allow_write in quillmot.toml if raw access is truly intended",
        p, stateRoot_)));
  }
  if (SessionData(*real)) {
    return Fail(Error::New(text::Sprintf(
        "path %q is inside Quillmot's own session/state data (%s); the app is the only writer of these files, and "
        "edits from a chat race its saves — that surfaces as repeated save-conflict copies. Do not modify session "
        "or runtime-state files directly; report the underlying problem instead. If raw access is truly "
        "intended, add the directory to [sandbox] allow_write in quillmot.toml",
        p, stateRoot_)));
  }
  return Ok();
}

// Returns a warning or an empty string and blocks nothing. The command is searched as plain text
// for the spellings prepared by NewSessionDataGuard. The working folder is considered next,
// because a relative path in the command contains none of them.
std::string SessionDataGuard::CommandHint(std::string_view workDir, std::string_view command) const {
  if (stateRoot_.empty() || command.empty()) return {};
  const std::string warning = text::Sprintf(
      "WARNING: this command referenced Quillmot's own session/state data under %s. The app is actively saving "
      "those files; external modifications conflict with its saves and are preserved as conflict copies, so an "
      "edit can look like it \"did not take\". Do not modify session files from a chat — stop retrying and report "
      "the underlying problem instead.",
      stateRoot_);
  std::string c(command);
  std::replace(c.begin(), c.end(), '\\', '/');
  c = text::ToLower(c);
  for (const std::string& needle : hintNeedles_) {
    if (!needle.empty() && c.find(needle) != std::string::npos) return warning;
  }
  if (workDir.empty()) return {};
  auto real = realPath(workDir, rules_);
  if (!real) return {};
  if (SessionData(*real)) return warning;
  if (withinFold(stateRoot_, *real, rules_)) {
    for (const char* name : {"sessions", "projects"}) {
      // From the state root itself the relative form is "sessions"; from its folder projects/p1 it
      // is "../../sessions".
      auto rel = path::Rel(*real, path::Join({stateRoot_, name}, rules_.style), rules_.style);
      if (rel && c.find(SlashLower(*rel, rules_)) != std::string::npos) return warning;
    }
  }
  return {};
}

// Resolves the state root once and prepares the spellings CommandHint looks for. A blank or
// unresolvable root gives a default-built guard.
SessionDataGuard NewSessionDataGuard(std::string_view stateRoot, const std::vector<std::string>& allowed,
                                     PathRules rules) {
  if (text::TrimSpace(stateRoot).empty()) return {};
  auto real = realPath(stateRoot, rules);
  if (!real) return {};
  std::vector<std::string> allowRoots = realRoots(allowed, rules);
  std::vector<std::string> forms;
  if (path::IsAbs(stateRoot, rules.style)) {
    forms.push_back(path::Clean(stateRoot, rules.style));
  } else if (auto abs = fileutil::Abs(stateRoot); abs && HostStyle(rules)) {
    forms.push_back(*abs);
  }
  // A command may use the root as written or its real path, so both are kept when they differ.
  if (forms.empty() || forms[0] != *real) forms.push_back(*real);

  std::string home;
  if (auto h = platform::UserHomeDir()) home = *h;
  std::string roaming;
  if (auto c = platform::UserConfigDir()) roaming = *c;
  std::vector<std::string> needles;
  auto add = [&](std::string n) {
    if (std::find(needles.begin(), needles.end(), n) == needles.end()) needles.push_back(std::move(n));
  };
  for (const std::string& form : forms) {
    for (const char* name : {"sessions", "projects", "desktop-", "metrics-pending.json", "crash-pending.json"}) {
      const std::string realJoined = path::Join({*real, name}, rules.style);
      bool allowedRoot = false;
      for (const std::string& root : allowRoots) allowedRoot = allowedRoot || withinFold(root, realJoined, rules);
      // Places the user has allowed get no spellings, so commands that name them raise no warning.
      // The comparison uses the real path because allowRoots holds real paths.
      if (allowedRoot) continue;
      const std::string joined = path::Join({form, name}, rules.style);
      add(SlashLower(joined, rules));
      if (!home.empty()) {
        if (auto rel = RelBelow(home, joined, rules)) {
          // With home /home/u and joined /home/u/.q/sessions, r is ".q/sessions" and the needles
          // include "~/.q/sessions" and "$home/.q/sessions". The variable names are in lower case
          // because CommandHint lowers the whole command.
          const std::string r = SlashLower(*rel, rules);
          add("~/" + r);
          add("$home/" + r);
          add("${home}/" + r);
        }
      }
      if (!roaming.empty()) {
        if (auto rel = RelBelow(roaming, joined, rules)) {
          const std::string r = SlashLower(*rel, rules);
          add("%appdata%/" + r);
          add("$env:appdata/" + r);
        }
      }
    }
  }
  return SessionDataGuard(*real, std::move(allowRoots), std::move(needles), rules);
}

// ---- Managed configuration files ----

ManagedConfigPaths NewManagedConfigPaths(const std::vector<std::string>& paths, PathRules rules) {
  std::vector<std::string> out;
  for (const std::string& p : paths) {
    if (text::TrimSpace(p).empty()) continue;
    // realPath also accepts a file that does not exist yet, so creating a managed file is covered
    // as well as changing it.
    if (auto real = realPath(p, rules)) out.push_back(std::move(*real));
  }
  return ManagedConfigPaths(std::move(out), rules);
}

ManagedConfigPaths ProjectConfigPaths(std::string_view workDir, PathRules rules) {
  if (text::TrimSpace(workDir).empty()) return ManagedConfigPaths({}, rules);
  return NewManagedConfigPaths({path::Join({workDir, "quillmot.toml"}, rules.style),
                                path::Join({workDir, ".quillmot", "settings.json"}, rules.style)},
                               rules);
}

// Both sides are real paths, so a link to a managed file matches too. Equality is required: other
// files in the same folder do not match.
bool ManagedConfigPaths::Match(std::string_view p) const {
  if (paths_.empty()) return false;
  auto real = realPath(p, rules_);
  if (!real) return false;
  return std::find(paths_.begin(), paths_.end(), *real) != paths_.end();
}

namespace {

// Without an approver in the context it fails with the text in missing. An approver that also
// implements the session checker may allow the write without asking; otherwise the user decides. A
// refusal returns the given reason, or a fixed text when the reason is blank.
Result<> AskApprover(const Context& ctx, std::string_view p, const std::string& missing) {
  std::shared_ptr<ConfigWriteApprover> approver = ConfigWriteApproverFrom(ctx);
  if (!approver) return Fail(Error::New(missing));
  const ConfigWriteRequest req{std::string(p)};
  if (auto* checker = dynamic_cast<ConfigWriteSessionChecker*>(approver.get())) {
    if (checker->ManagedConfigWriteSessionAllowed(ctx, req)) return Ok();
  }
  QM_ASSIGN_OR_RETURN(const ConfigWriteDecision d, approver->ApproveManagedConfigWrite(ctx, req));
  if (d.Approved) return Ok();
  if (!text::TrimSpace(d.Reason).empty()) return Fail(Error::New(d.Reason));
  return Fail(Error::New(
      "the user declined this Quillmot config write — do not retry it; ask how they would like to proceed."));
}

}  // namespace

Result<> approveManaged(const Context& ctx, std::string_view p) {
  return AskApprover(ctx, p,
                     text::Sprintf("path %q is a Quillmot-managed config file outside the writable roots; writing it "
                                   "requires interactive user approval, which this session cannot provide. Ask the "
                                   "user to retry in an interactive session, or to add the directory to [sandbox] "
                                   "allow_write in quillmot.toml",
                                   p));
}

Result<> approveProject(const Context& ctx, std::string_view p) {
  return AskApprover(ctx, p,
                     text::Sprintf("path %q is a Quillmot project config file; writing it requires interactive user "
                                   "approval, which this session cannot provide. Ask the user to edit it themselves "
                                   "or to retry in an interactive session",
                                   p));
}

// ---- Writers ----

bool underSessionTemp(const sessiontemp::Manager& temp, std::string_view p, PathRules rules) {
  if (!temp) return false;
  const std::string dir = temp.Dir();
  if (dir.empty()) return false;
  auto real = realPath(dir, rules);
  if (!real) return false;
  // The list always has one root here, so confine's rule that an empty list permits everything
  // cannot apply.
  return confine({*real}, p, rules).has_value();
}

Error withSessionTempAlternative(const sessiontemp::Manager& temp, Error err) {
  const std::string dir = temp ? temp.Dir() : std::string();
  if (dir.empty()) return err;
  return text::GoErrorf("%w; scratch files may also go under $TMPDIR (%s)", err, dir);
}

// A path inside the roots or the session temp folder passes the guard and, if it is a project
// config file, needs approval. A path outside is refused unless it is a managed config file, which
// needs approval as well.
Result<> confineWrite(const Context& ctx, const WriteConfinement& c, std::string_view p) {
  auto e = confine(c.roots, p, c.rules);
  const bool inside = e.has_value() || underSessionTemp(c.sessionTemp, p, c.rules);
  if (inside) {
    // The guard comes before the approval, so the user is not asked about a write that would be
    // refused anyway.
    QM_TRY(c.guard.Check(p));
    // The workspace's own settings choose the sandbox, servers and hooks: a
    // writer inside the roots still needs the user's word for them.
    if (c.project.Match(p)) return approveProject(ctx, p);
    return Ok();
  }
  if (!c.managed.Match(p)) return Fail(withSessionTempAlternative(c.sessionTemp, e.error()));
  QM_TRY(c.guard.Check(p));
  return approveManaged(ctx, p);
}

// Applies the rules of confineWrite without asking the user, so a config file that would need
// approval passes here if the guard accepts it.
Result<> confinePreview(const WriteConfinement& c, std::string_view p) {
  auto e = confine(c.roots, p, c.rules);
  if (e || underSessionTemp(c.sessionTemp, p, c.rules) || c.managed.Match(p)) return c.guard.Check(p);
  return e;
}

}  // namespace qm::tool::builtin
