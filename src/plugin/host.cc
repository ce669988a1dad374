#include "plugin/host.h"

#include "text/printf.h"

namespace qm::plugin {

const Error ErrAlreadyConnected = Error::Sentinel("plugin server already connected");

void Host::SetStatusSink(event::SinkPtr sink) {
  std::lock_guard lock(mu_);
  status_ = std::move(sink);
}

bool Host::has(std::string_view name) const {
  (void)name;
  return false;
}

Result<std::vector<HostTool>> Host::ToolsFor(const Context& ctx, std::string_view name) const {
  (void)ctx;
  return Fail(Error::New(text::Sprintf("plugin %q is not connected", std::string(name))));
}

Result<std::vector<HostTool>> Host::EnsureConnectedWithLifecycle(const Context& ctx, const Context& lifetime,
                                                                 bool interactive, const Spec& spec) {
  (void)lifetime;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(Error::New("plugin host is closed"));
  }
  Error refused = authorizeSpecLaunch(ctx, interactive, spec);
  if (!refused) refused = Error::New(text::Sprintf("plugin %q: this build cannot start MCP servers yet", spec.Name));
  std::lock_guard lock(mu_);
  std::erase_if(failures_, [&](const Failure& f) { return f.Name == spec.Name; });
  failures_.push_back({spec.Name, spec.Type.empty() ? "stdio" : spec.Type, refused.Message()});
  return Fail(refused);
}

std::pair<std::string, bool> Host::Remove(std::string_view name) {
  std::lock_guard lock(mu_);
  std::erase_if(failures_, [&](const Failure& f) { return f.Name == name; });
  return {"mcp__" + normalizeName(name) + "__", false};
}

void Host::CancelInFlightMCP() {}

std::vector<std::string> Host::ServerNames() const { return {}; }
std::vector<Resource> Host::Resources() const { return {}; }
std::vector<Prompt> Host::Prompts() const { return {}; }

std::vector<Failure> Host::Failures() const {
  std::lock_guard lock(mu_);
  return failures_;
}

HostView Host::View() const {
  HostView v;
  v.Failures = Failures();
  return v;
}

void Host::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  status_.reset();
}

bool Host::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace qm::plugin
