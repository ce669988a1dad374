// The desktop's remote attacher: panes on other machines through the attach
// pool, host suggestions from the user's SSH configuration, link states for
// the host list, and attach errors turned into coded refusals.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "desktop/remote_ask.h"
#include "remote/attach/pool.h"
#include "serve/hub/hub.h"

namespace qm::desktop {

class remoteLink final : public serve::RemoteAttacher {
 public:
  explicit remoteLink(std::shared_ptr<remote::attach::Pool> pool) : pool_(std::move(pool)) {}
  Result<Attached> Attach(const Context& ctx, std::string_view host, std::string_view workspace) override;
  std::vector<std::string> Candidates() override;
  std::map<std::string, serve::RemoteLinkState> States() override;

 private:
  std::shared_ptr<remote::attach::Pool> pool_;
};

// The refusal an attach error answers with.
Error identify(std::string_view host, const Error& err);
std::string linkStatusName(int status);

// The official command-line program of a version for another platform.
Result<std::string> fetchRemoteBinary(const Context& ctx, const std::string& version, const std::string& os,
                                      const std::string& arch);

// The broker, pool and attacher of one desktop: the pool's prompts are the
// broker's, its version, download and local program filled when base leaves them empty.
struct RemoteParts {
  std::shared_ptr<askBroker> asks;
  std::shared_ptr<remote::attach::Pool> pool;
  std::shared_ptr<remoteLink> link;
};
RemoteParts NewRemoteParts(std::function<platform::Window*()> window, remote::attach::Options base,
                           Clock* clock = nullptr);

// The command-line program beside this one, "" when there is none.
std::string siblingCLI();

}  // namespace qm::desktop
