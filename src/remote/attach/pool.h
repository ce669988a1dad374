// The attach pool: one supervised SSH client per host and, on it, one far
// kernel server plus one loopback tunnel per workspace, both counted by the
// endpoints handed out. The first caller for a host dials and the first for
// a workspace bootstraps; later callers wait for that work.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "remote/auth.h"
#include "remote/bootstrap/records.h"
#include "remote/client.h"
#include "remote/knownhosts.h"

namespace qm::remote::attach {

struct Prompts {
  std::shared_ptr<SecretPrompt> Secret;
  std::shared_ptr<HostKeyPrompt> HostKey;
};

using DialFunc = std::function<Result<std::unique_ptr<Client>>(const std::string& host, const Prompts& prompts)>;

struct Options {
  Prompts prompts;
  std::string Install;
  std::string LocalBinary;
  std::string Version;
  bootstrap::FetchBinaryFunc FetchBinary;
  DialFunc Dial;  // Dial below, with the configuration just loaded, when absent
};

struct Call {
  bootstrap::ProgressFunc Progress;
  std::function<void(const StatusEvent&)> OnStatus;
};

struct HostState {
  int Status = 0;
  int Attempt = 0;
  std::string Step;
  std::string Detail;
  std::string Err;
  int Panes = 0;
};

class Pool;

// One attached pane's hold on its host and workspace.
class Endpoint {
 public:
  std::string Host;
  std::string Workspace;
  std::string Addr;
  std::string Token;
  // Gives the two references back; only the first call acts.
  void Release();

 private:
  friend class Pool;
  std::shared_ptr<std::function<void()>> release_;
};

class Pool {
 public:
  Pool(Context ctx, Options opts);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  Result<Endpoint> Attach(const Context& ctx, std::string_view host, std::string_view workspace, const Call& call = {});
  std::map<std::string, HostState> States();
  void Close();

 private:
  struct gate;
  struct space;
  struct link;
  void dialLink(const std::shared_ptr<link>& l, const Call& call, std::function<void()>& unsubscribe);
  void serveSpace(const Context& ctx, const std::shared_ptr<link>& l, const std::shared_ptr<space>& s,
                  const Call& call);
  void releaseSpace(const std::shared_ptr<link>& l, const std::shared_ptr<space>& s);
  void releaseLink(const std::shared_ptr<link>& l);

  Context ctx_;
  Options opts_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<link>> links_;
};

// A new, not yet started client for a host of the configuration and the user's SSH configuration.
Result<std::unique_ptr<Client>> Dial(const config::Config& cfg, const std::string& host, const Prompts& prompts);
AuthOptions AuthFor(const ResolvedHost& host, const Prompts& prompts);

}  // namespace qm::remote::attach
