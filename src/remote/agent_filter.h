// The SSH agent as IdentitiesOnly sees it: an agent of its own, on a socket
// in a private folder, that lists and signs with only the keys of the real
// agent whose public halves belong to the host's identity files. The SSH
// library is pointed at it for one handshake.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "platform/unique_fd.h"

namespace qm::remote {

// The public key blobs (base64, as in an authorized_keys line) of the
// identity files: each file's own public half when it holds an unencrypted
// key, else its ".pub" companion; files with neither give nothing.
std::set<std::string> identityPublicKeys(const std::vector<std::string>& files);

class FilteringAgent {
 public:
  // Serves the keys of the agent at upstream whose blobs are in allowed.
  static Result<std::unique_ptr<FilteringAgent>> Start(std::string upstream, std::set<std::string> allowed);
  ~FilteringAgent();
  FilteringAgent(const FilteringAgent&) = delete;
  FilteringAgent& operator=(const FilteringAgent&) = delete;

  // The socket to give the SSH library as its agent.
  const std::string& Path() const { return path_; }

 private:
  FilteringAgent() = default;
  void serve();
  void serveOne(int client);

  std::string upstream_;
  std::set<std::string> allowed_;  // base64 blobs
  std::string dir_, path_;
  platform::UniqueFd listener_;
  platform::UniqueFd stopRead_, stopWrite_;
  std::thread thread_;
};

}  // namespace qm::remote
