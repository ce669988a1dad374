/*
 * Normalises and validates remote host entries and keeps a Config's host list, with the name as
 * key. An upsert rewrites the workspaces into trimmed, distinct form, then validates, and only
 * then touches the list, so a rejected entry leaves the stored hosts unchanged. Validation puts
 * both ends of a forward through one address check, whose normalised result also reveals duplicate
 * binds.
 */
#include <set>

#include "config/config.h"
#include "text/quote.h"
#include "text/strconv.h"
#include "text/strings.h"
#include "url/net.h"

namespace qm::config {
namespace {

// Trims each path, drops blanks and keeps the first of equal ones. Input order survives, because
// callers take the front as the main workspace.
std::vector<std::string> NormalizeWorkspaces(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const std::string& raw : in) {
    std::string w(text::TrimSpace(raw));
    if (w.empty() || std::find(out.begin(), out.end(), w) != out.end()) continue;
    out.push_back(std::move(w));
  }
  return out;
}

}  // namespace

// Zero means unset; a negative port also yields 22 here, though validateRemoteHost rejects it.
int64_t RemoteHostEntry::PortOrDefault() const { return Port > 0 ? Port : 22; }

std::string RemoteHostEntry::ServeInstallMode() const {
  std::string m = text::ToLower(text::TrimSpace(ServeInstall));
  return m.empty() ? "auto" : m;
}

std::vector<std::string> RemoteHostEntry::WorkspaceList() const {
  // Workspace goes first so that it stays at the front when Workspaces repeats it; an empty one
  // falls out in normalisation.
  std::vector<std::string> all{Workspace};
  all.insert(all.end(), Workspaces.begin(), Workspaces.end());
  return NormalizeWorkspaces(all);
}

RemoteHostEntry RemoteHostEntry::withWorkspaceList(const std::vector<std::string>& list) const {
  RemoteHostEntry out = *this;
  const std::vector<std::string> norm = NormalizeWorkspaces(list);
  out.Workspace = norm.empty() ? "" : norm.front();
  // For an empty list begin() + 1 would step past the end, so the range collapses to end(), end().
  out.Workspaces.assign(norm.size() > 1 ? norm.begin() + 1 : norm.end(), norm.end());
  return out;
}

Result<std::string> validateRemoteForwardAddress(std::string_view address, bool bind) {
  std::string a(text::TrimSpace(address));
  if (bind && a.find(':') == std::string::npos) a = "127.0.0.1:" + a;
  QM_ASSIGN_OR_RETURN(url::HostPort hp, url::SplitHostPort(a));
  if (!bind && text::TrimSpace(hp.host).empty()) return Failf("host is required");
  bool digits = !hp.port.empty();
  for (char c : hp.port) digits = digits && c >= '0' && c <= '9';
  auto port = digits ? text::ParseInt(hp.port, 10, 64) : Result<int64_t>(Fail(Error::New("bad port")));
  if (!port || *port < 0 || *port > 65535 || (!bind && *port == 0)) return Failf("port out of range");
  return url::JoinHostPort(hp.host, std::to_string(*port));
}

Result<> validateRemoteHost(const RemoteHostEntry& e) {
  const std::string_view name = text::TrimSpace(e.Name);
  if (name.empty()) return Failf("remote host: name is required");
  // Searches the untrimmed name, so " box" passes the empty check above and fails here.
  if (e.Name.find_first_of(" \t/:@") != std::string::npos) {
    return Failf("remote host {}: name must not contain spaces, '/', ':' or '@'", text::Q(e.Name));
  }
  if (text::TrimSpace(e.Host).empty()) return Failf("remote host {}: host is required", text::Q(e.Name));
  if (e.Port < 0 || e.Port > 65535) return Failf("remote host {}: port {} out of range", text::Q(e.Name), e.Port);
  const std::string mode = e.ServeInstallMode();
  if (mode != "auto" && mode != "npm" && mode != "upload" && mode != "never") {
    return Failf("remote host {}: serve_install must be one of auto|npm|upload|never", text::Q(e.Name));
  }
  std::set<std::string> binds;
  for (const RemoteForwardEntry& f : e.Forwards) {
    const std::string type = text::ToLower(text::TrimSpace(f.Type));
    if (type != "local" && type != "remote") {
      return Failf("remote host {}: forward type must be \"local\" or \"remote\"", text::Q(e.Name));
    }
    if (text::TrimSpace(f.Bind).empty() || text::TrimSpace(f.Target).empty()) {
      return Failf("remote host {}: forward needs both bind and target", text::Q(e.Name));
    }
    auto bind = validateRemoteForwardAddress(f.Bind, true);
    if (!bind) {
      return Fail(Wrap(bind.error(), "remote host {}: invalid forward bind {}", text::Q(e.Name), text::Q(f.Bind)));
    }
    if (auto target = validateRemoteForwardAddress(f.Target, false); !target) {
      return Fail(
          Wrap(target.error(), "remote host {}: invalid forward target {}", text::Q(e.Name), text::Q(f.Target)));
    }
    std::string key = type;
    key += '\0';
    key += *bind;
    if (!binds.insert(key).second) {
      return Failf("remote host {}: duplicate {} forward bind {}", text::Q(e.Name), type, text::Q(f.Bind));
    }
  }
  return Ok();
}

std::optional<RemoteHostEntry> Config::RemoteHost(std::string_view name) const {
  for (const RemoteHostEntry& h : Remote.Hosts) {
    if (h.Name == name) return h;
  }
  return std::nullopt;
}

Result<> Config::UpsertRemoteHost(RemoteHostEntry entry) {
  entry = entry.withWorkspaceList(entry.WorkspaceList());
  QM_TRY(validateRemoteHost(entry));
  for (RemoteHostEntry& h : Remote.Hosts) {
    if (h.Name == entry.Name) {
      // Replacing in place keeps the host's position in the list; a new name goes to the end.
      h = std::move(entry);
      return Ok();
    }
  }
  Remote.Hosts.push_back(std::move(entry));
  return Ok();
}

bool Config::RemoveRemoteHost(std::string_view name) {
  for (auto it = Remote.Hosts.begin(); it != Remote.Hosts.end(); ++it) {
    if (it->Name == name) {
      // erase invalidates the iterator, so the loop must end here.
      Remote.Hosts.erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace qm::config
