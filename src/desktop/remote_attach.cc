/*
 * Connects the serve layer to the pool of SSH links and gives the pool what it needs from the
 * desktop. NewRemoteParts builds the broker first, puts its prompts into the pool's options and
 * wraps the pool in a remoteLink. Attach then takes an endpoint from the pool and passes its
 * release on to the caller, while a failure goes through identify to get a status and a code.
 */
#include "desktop/remote_attach.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "config/load.h"
#include "netclient/http.h"
#include "platform/executable.h"
#include "releaseasset/download.h"
#include "remote/bootstrap/adapters.h"
#include "remote/bootstrap/install.h"
#include "remote/errors.h"
#include "remote/sshconfig.h"
#include "serve/http/reply.h"

namespace qm::desktop {

namespace {

constexpr auto kDownloadHeaders = std::chrono::seconds(30);
constexpr auto kDownloadLimit = std::chrono::seconds(120);

}  // namespace

Result<serve::RemoteAttacher::Attached> remoteLink::Attach(const Context& ctx, std::string_view host,
                                                          std::string_view workspace) {
  auto ep = pool_->Attach(ctx, host, workspace, remote::attach::Call{});
  if (!ep) return Fail(identify(host, ep.error()));
  Attached out;
  out.Endpoint.Host = ep->Host;
  out.Endpoint.Workspace = ep->Workspace;
  out.Endpoint.Addr = ep->Addr;
  out.Endpoint.Token = ep->Token;
  // The fields above are copied out before this move. Sharing the endpoint lets every copy of
  // Release refer to the same one, which lives as long as a copy does.
  auto held = std::make_shared<remote::attach::Endpoint>(std::move(*ep));
  out.Release = [held] { held->Release(); };
  return out;
}

std::vector<std::string> remoteLink::Candidates() {
  auto src = remote::LoadUserSSHConfig();
  // A configuration that cannot be loaded means no suggestions, not an error.
  if (!src || !*src) return {};
  std::vector<std::string> out;
  for (const auto& a : (*src)->Aliases()) out.push_back(a.Alias);
  return out;
}

std::string linkStatusName(int status) {
  // The cases must match the numbers of the pool's status values; any other number gives
  // "unknown".
  switch (status) {
    case 0: return "idle";
    case 1: return "connecting";
    case 2: return "connected";
    case 3: return "reconnecting";
    case 4: return "degraded";
    case 5: return "stopped";
    default: return "unknown";
  }
}

std::map<std::string, serve::RemoteLinkState> remoteLink::States() {
  std::map<std::string, serve::RemoteLinkState> out;
  for (const auto& [host, st] : pool_->States()) {
    out[host] = serve::RemoteLinkState{linkStatusName(st.Status), st.Attempt, st.Step, st.Detail, st.Err, st.Panes};
  }
  return out;
}

// Looks for typed errors and sentinels first and ends in a catch-all. err is handed to each
// refusal, so its message is kept; a wrapped ErrHostKeyRejected is still recognised and gives 403.
Error identify(std::string_view host, const Error& err) {
  const std::string h(host);
  if (const auto* mm = As<remote::HostKeyMismatchError>(err)) {
    nlohmann::ordered_json params = {{"host", mm->Host}, {"fingerprint", mm->PresentedFingerprint}};
    // Only the first known location is reported; without one, file and line are left out.
    if (!mm->Locations.empty()) {
      params["file"] = mm->Locations.front().Filename;
      params["line"] = mm->Locations.front().Line;
    }
    return serve::Refusal(409, "remote.host_key_changed", err, params);
  }
  if (As<remote::bootstrap::KernelTooOldError>(err)) {
    return serve::Refusal(502, "remote.kernel_too_old", err, {{"host", h}});
  }
  if (Is(err, remote::ErrHostKeyRejected)) return serve::Refusal(403, "remote.host_key_rejected", err);
  if (Is(err, remote::ErrAuthFailed)) return serve::Refusal(401, "remote.auth_failed", err);
  if (Is(err, remote::bootstrap::ErrUnsupportedRemote)) {
    return serve::Refusal(501, "remote.unsupported_os", err, {{"host", h}});
  }
  return serve::Refusal(502, "remote.attach_failed", err, {{"host", h}, {"detail", err.Message()}});
}

Result<std::string> fetchRemoteBinary(const Context& ctx, const std::string& version, const std::string& os,
                                      const std::string& arch) {
  QM_ASSIGN_OR_RETURN(config::Config cfg, config::Load());
  QM_ASSIGN_OR_RETURN(auto client,
                      netclient::NewHTTPClient(Duration(0), Duration(0), Duration(0), kDownloadHeaders, false,
                                               cfg.NetworkProxySpec()));
  // One limit covers the whole download, and an earlier end of ctx still applies.
  auto [c, cancel] = WithTimeout(ctx, kDownloadLimit);
  auto got = releaseasset::DownloadCLI(c, client.get(), version, os, arch, releaseasset::ConfiguredSource());
  cancel();
  return got;
}

std::string siblingCLI() {
  const std::string self = platform::ExecutablePath();
  if (self.empty()) return "";
  std::filesystem::path p = std::filesystem::path(self).parent_path() / "quillmot";
  // A program that is itself called quillmot has no sibling: /opt/q/quillmot gives "", while
  // /opt/q/kestry gives /opt/q/quillmot if that may be executed.
  if (p == std::filesystem::path(self)) return "";
  return ::access(p.c_str(), X_OK) == 0 ? p.string() : std::string();
}

RemoteParts NewRemoteParts(std::function<platform::Window*()> window, remote::attach::Options base, Clock* clock) {
  RemoteParts parts;
  parts.asks = std::make_shared<askBroker>(std::move(window), clock);
  base.prompts.Secret = parts.asks->secretPrompt();
  base.prompts.HostKey = parts.asks->hostKeyPrompt();
  // The prompts are always replaced, but a download function set by the caller stays.
  if (!base.FetchBinary) base.FetchBinary = fetchRemoteBinary;
  // The pool's context never ends: links are closed by their last release.
  parts.pool = std::make_shared<remote::attach::Pool>(Background(), std::move(base));
  parts.link = std::make_shared<remoteLink>(parts.pool);
  return parts;
}

}  // namespace qm::desktop
