#include "remote/agent_filter.h"

#include <libssh/libssh.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "hash/base64.h"
#include "platform/sockets.h"

namespace qm::remote {

namespace {

// The agent protocol's messages this filter speaks.
constexpr uint8_t kFailure = 5;
constexpr uint8_t kRequestIdentities = 11;
constexpr uint8_t kIdentitiesAnswer = 12;
constexpr uint8_t kSignRequest = 13;
// A message larger than this is no agent's.
constexpr uint32_t kMaxMessage = 256 * 1024;

std::string base64Of(ssh_key key) {
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || b64 == nullptr) return "";
  std::string out(b64);
  ssh_string_free_char(b64);
  return out;
}

std::string publicKeyOf(const std::string& file) {
  ssh_key key = nullptr;
  // An unencrypted private key gives its public half; nothing is asked for.
  auto noPrompt = [](const char*, char*, size_t, int, int, void*) -> int { return -1; };
  if (ssh_pki_import_privkey_file(file.c_str(), nullptr, noPrompt, nullptr, &key) == SSH_OK) {
    ssh_key pub = nullptr;
    std::string out;
    if (ssh_pki_export_privkey_to_pubkey(key, &pub) == SSH_OK) out = base64Of(pub);
    ssh_key_free(pub);
    ssh_key_free(key);
    if (!out.empty()) return out;
  }
  if (ssh_pki_import_pubkey_file((file + ".pub").c_str(), &key) == SSH_OK) {
    std::string out = base64Of(key);
    ssh_key_free(key);
    return out;
  }
  return "";
}

uint32_t be32(const char* p) {
  const auto* u = reinterpret_cast<const uint8_t*>(p);
  return (uint32_t(u[0]) << 24) | (uint32_t(u[1]) << 16) | (uint32_t(u[2]) << 8) | u[3];
}

std::string put32(uint32_t v) {
  std::string out(4, '\0');
  out[0] = static_cast<char>(v >> 24);
  out[1] = static_cast<char>(v >> 16);
  out[2] = static_cast<char>(v >> 8);
  out[3] = static_cast<char>(v);
  return out;
}

bool readFull(int fd, char* buf, size_t n) {
  while (n > 0) {
    auto got = platform::ReadSome(fd, buf, n);
    if (!got || *got == 0) return false;
    buf += *got;
    n -= *got;
  }
  return true;
}

// One framed message (its payload), or none at the end of the stream.
std::optional<std::string> readMessage(int fd) {
  char head[4];
  if (!readFull(fd, head, 4)) return std::nullopt;
  const uint32_t n = be32(head);
  if (n == 0 || n > kMaxMessage) return std::nullopt;
  std::string body(n, '\0');
  if (!readFull(fd, body.data(), n)) return std::nullopt;
  return body;
}

bool writeMessage(int fd, std::string_view payload) {
  return bool(platform::WriteAll(fd, put32(static_cast<uint32_t>(payload.size())) + std::string(payload)));
}

// A length-prefixed string at at, moving at past it.
std::optional<std::string> takeString(std::string_view msg, size_t& at) {
  if (at + 4 > msg.size()) return std::nullopt;
  const uint32_t n = be32(msg.data() + at);
  if (n > msg.size() - at - 4) return std::nullopt;
  std::string out(msg.substr(at + 4, n));
  at += 4 + n;
  return out;
}

platform::UniqueFd dialUnix(const std::string& path) {
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (!fd.Valid() || path.size() >= sizeof addr.sun_path) return {};
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  return fd;
}

}  // namespace

std::set<std::string> identityPublicKeys(const std::vector<std::string>& files) {
  std::set<std::string> out;
  for (const auto& f : files) {
    if (std::string k = publicKeyOf(f); !k.empty()) out.insert(std::move(k));
  }
  return out;
}

Result<std::unique_ptr<FilteringAgent>> FilteringAgent::Start(std::string upstream, std::set<std::string> allowed) {
  std::unique_ptr<FilteringAgent> a(new FilteringAgent());
  a->upstream_ = std::move(upstream);
  a->allowed_ = std::move(allowed);
  // A folder only this user can enter holds the socket.
  std::string tmpl = (std::filesystem::temp_directory_path() / "quillmot-agent-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(Errorf("ssh agent filter: {}", std::strerror(errno)));
  a->dir_ = tmpl;
  a->path_ = a->dir_ + "/agent.sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (a->path_.size() >= sizeof addr.sun_path) return Fail(Errorf("ssh agent filter: socket path too long"));
  std::memcpy(addr.sun_path, a->path_.c_str(), a->path_.size());
  a->listener_.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!a->listener_.Valid() || ::bind(a->listener_.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(a->listener_.Get(), 4) != 0) {
    return Fail(Errorf("ssh agent filter: {}", std::strerror(errno)));
  }
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return Fail(Errorf("ssh agent filter: {}", std::strerror(errno)));
  a->stopRead_.Reset(pipeFds[0]);
  a->stopWrite_.Reset(pipeFds[1]);
  a->thread_ = std::thread([raw = a.get()] { raw->serve(); });
  return a;
}

FilteringAgent::~FilteringAgent() {
  if (stopWrite_.Valid()) (void)::write(stopWrite_.Get(), "x", 1);
  if (thread_.joinable()) thread_.join();
  listener_.Reset();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

void FilteringAgent::serve() {
  for (;;) {
    pollfd fds[2] = {{listener_.Get(), POLLIN, 0}, {stopRead_.Get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents & POLLIN) {
      platform::UniqueFd client(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (client.Valid()) serveOne(client.Get());
    }
  }
}

void FilteringAgent::serveOne(int client) {
  platform::UniqueFd agent = dialUnix(upstream_);
  const std::string failure(1, static_cast<char>(kFailure));
  for (;;) {
    pollfd fds[2] = {{client, POLLIN, 0}, {stopRead_.Get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    auto msg = readMessage(client);
    if (!msg) return;
    const uint8_t type = static_cast<uint8_t>((*msg)[0]);
    bool pass = agent.Valid() && (type == kRequestIdentities || type == kSignRequest);
    if (pass && type == kSignRequest) {
      size_t at = 1;
      auto blob = takeString(*msg, at);
      pass = blob && allowed_.contains(hash::Base64Encode(*blob));
    }
    if (!pass) {
      if (!writeMessage(client, failure)) return;
      continue;
    }
    if (!writeMessage(agent.Get(), *msg)) return;
    auto answer = readMessage(agent.Get());
    if (!answer) return;
    if (type == kRequestIdentities && static_cast<uint8_t>((*answer)[0]) == kIdentitiesAnswer && answer->size() >= 5) {
      // Only the keys of the identity files, in the agent's order.
      const uint32_t n = be32(answer->data() + 1);
      size_t at = 5;
      std::string kept;
      uint32_t count = 0;
      for (uint32_t i = 0; i < n; ++i) {
        auto blob = takeString(*answer, at);
        auto comment = takeString(*answer, at);
        if (!blob || !comment) break;
        if (!allowed_.contains(hash::Base64Encode(*blob))) continue;
        kept += put32(static_cast<uint32_t>(blob->size())) + *blob;
        kept += put32(static_cast<uint32_t>(comment->size())) + *comment;
        ++count;
      }
      answer = std::string(1, static_cast<char>(kIdentitiesAnswer)) + put32(count) + kept;
    }
    if (!writeMessage(client, *answer)) return;
  }
}

}  // namespace qm::remote
