// The ask broker: the SSH client's password, passphrase and host-key
// questions become the window event "quillmot:remote-ask" and wait for the
// page's answer through the bound method AnswerRemote.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/window.h"
#include "remote/auth.h"
#include "remote/knownhosts.h"

namespace qm::desktop {

inline constexpr auto kRemoteAskTimeout = std::chrono::seconds(180);

struct remoteAnswer {
  bool ok = false;
  std::string text;
};

struct RemoteAsk {
  std::string ID;
  std::string Kind;  // "password", "passphrase" or "hostkey"
  std::string Host;
  std::string Address;
  std::string KeyType;
  std::string Fingerprint;
  std::string IdentityFile;
  std::string JSON() const;
};

class askBroker : public std::enable_shared_from_this<askBroker> {
 public:
  // window gives the window while it runs (nullptr before and after).
  explicit askBroker(std::function<platform::Window*()> window, Clock* clock = nullptr);

  Result<remoteAnswer> ask(const Context& ctx, RemoteAsk q);
  // The page's answer; an unknown or already answered id is dropped.
  void answer(const std::string& id, bool ok, const std::string& text);

  Result<std::string> askSecret(const Context& ctx, remote::SecretKind kind, const std::string& hostLabel,
                                const std::string& identityFile);
  Result<bool> askHostKey(const Context& ctx, const remote::HostKeyQuestion& q);

  // The two as the SSH client's prompts.
  std::shared_ptr<remote::SecretPrompt> secretPrompt();
  std::shared_ptr<remote::HostKeyPrompt> hostKeyPrompt();

  size_t waiting();

 private:
  struct slot {
    std::mutex m;
    std::condition_variable cv;
    std::optional<remoteAnswer> got;
    bool timedOut = false;
  };
  std::function<platform::Window*()> window_;
  Clock* clock_;
  std::mutex mu_;
  uint64_t seq_ = 0;
  std::map<std::string, std::shared_ptr<slot>> waiting_;
};

}  // namespace qm::desktop
