#include "config/edit/remote_credentials.h"

#include <optional>
#include <set>

#include "config/credentials.h"
#include "config/edit_load.h"
#include "config/edit_lock.h"
#include "config/render/write.h"
#include "config/well_known.h"
#include "platform/env.h"
#include "text/strings.h"

namespace qm::config {
namespace {

// A credential as it was before the edit: the credentials file's own entry
// and cleared marker, and the process's variable. The file's entry is taken
// from the file alone, so putting it back never writes a value that only
// the environment held.
struct remoteCredentialSnapshot {
  std::optional<std::string> fileValue;
  bool cleared = false;
  std::optional<std::string> env;
};

remoteCredentialSnapshot snapshotCredential(const std::string& name) {
  remoteCredentialSnapshot s;
  if (auto lines = readCredentialFileLines(UserCredentialsPath()); lines) {
    auto values = parseCredentialLines(*lines);
    if (auto it = values.find(name); it != values.end()) s.fileValue = it->second;
  }
  s.cleared = credentialCurrentStoreClearedKey(name);
  s.env = platform::LookupEnv(name);
  return s;
}

// The file without any line of name: neither an assignment nor a marker.
Result<> dropCredentialLines(const std::string& name) {
  QM_ASSIGN_OR_RETURN(EditRelease release, LockUserCredentialEdits());
  auto run = [&]() -> Result<> {
    const std::string path = UserCredentialsPath();
    QM_ASSIGN_OR_RETURN(std::vector<std::string> lines, readCredentialFileLines(path));
    std::vector<std::string> kept;
    for (const std::string& line : lines) {
      if (credentialLineKey(line) == name || credentialClearedLineKey(line) == name) continue;
      kept.push_back(line);
    }
    if (kept.size() == lines.size()) return Ok();
    return writeCredentialFileLines(path, kept);
  };
  auto result = run();
  release();
  return result;
}

void restoreCredential(const std::string& name, const remoteCredentialSnapshot& s) {
  if (s.fileValue) {
    (void)SetCredential(name, *s.fileValue);
  } else if (s.cleared) {
    (void)RemoveCredential(name);
  } else {
    (void)dropCredentialLines(name);
  }
  if (s.env) {
    (void)platform::Setenv(name, *s.env);
  } else {
    (void)platform::Unsetenv(name);
  }
}

}  // namespace

Result<> EditUserConfigWithCredentials(const CredentialEditFunc& change) {
  const EditRelease release = LockUserConfigEdits();
  struct unlock {
    const EditRelease& r;
    ~unlock() { r(); }
  } unlocker{release};
  // Without the lock the save would fail after the credentials changed.
  if (Error locked = recordedUserConfigEditLockFailure()) return Fail(Wrap(locked, "save user config"));
  const std::string path = userConfigPath();
  if (text::TrimSpace(path).empty()) return Failf("cannot resolve user config path");
  Config cfg = loadForEdit(path, true);
  if (!change) return Failf("edit config: nil callback");
  QM_ASSIGN_OR_RETURN(std::vector<RemoteCredentialChange> changes, change(cfg));

  std::vector<std::pair<std::string, remoteCredentialSnapshot>> changed;
  std::set<std::string> seen;
  auto rollBack = [&] {
    for (auto it = changed.rbegin(); it != changed.rend(); ++it) restoreCredential(it->first, it->second);
  };
  for (const RemoteCredentialChange& c : changes) {
    const std::string name = text::Trimmed(c.Name);
    if (name.empty()) continue;
    if (seen.insert(name).second) changed.push_back({name, snapshotCredential(name)});
    Error err;
    if (c.Remove) {
      if (auto r = RemoveCredential(name); !r) err = r.error();
    } else if (auto r = SetCredential(name, c.Value); !r) {
      err = r.error();
    }
    if (err) {
      rollBack();
      return Fail(Wrap(err, "update remote credential {}", name));
    }
  }
  if (auto saved = SaveTo(cfg, path); !saved) {
    rollBack();
    return saved;
  }
  return Ok();
}

}  // namespace qm::config
