// The host-key policy: presented keys are checked against the user's OpenSSH
// known_hosts files (read only) and a managed file the program appends to
// after the user accepted an unknown key. A changed key is never accepted and
// never replaced.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qm::remote {

extern const Error ErrHostKeyMismatch;  // "remote: host key mismatch"
extern const Error ErrHostKeyRejected;  // "remote: host key rejected"

struct HostKeyQuestion {
  std::string Host;
  std::string Address;
  std::string KeyType;
  std::string Fingerprint;
};

struct KnownHostLocation {
  std::string Filename;
  int Line = 0;
};

struct HostKeyMismatchError {
  std::string Host;
  std::string PresentedFingerprint;
  std::vector<KnownHostLocation> Locations;
  std::string Text() const;
  Error ToError() const;
};

// A presented server key: its algorithm name and wire encoding.
struct PublicKey {
  std::string Type;
  std::string Blob;
};

// "SHA256:" and the unpadded base64 of the blob's SHA-256.
std::string FingerprintSHA256(std::string_view blob);

// One parsed line of a known_hosts file.
struct KnownHostLine {
  std::string Marker;  // "", "@cert-authority" or "@revoked"
  std::vector<std::string> Patterns;  // plain patterns, "!" negations or "|1|salt|hash"
  PublicKey Key;
  int Line = 0;
};

inline constexpr size_t kKnownHostsMaxLine = 64 * 1024;
inline constexpr size_t kKnownHostsMaxBytes = 16 * 1024 * 1024;

// The records of a file's text; comments and blank lines are skipped. A bad
// line fails with its number.
Result<std::vector<KnownHostLine>> parseKnownHosts(std::string_view text);
// Whether a record's host patterns take one of the names (known_hosts form).
bool knownHostMatches(const KnownHostLine& line, const std::vector<std::string>& names);
// "host" on port 22, else "[host]:port"; addr is "host:port".
std::string knownHostsNormal(std::string_view addr);

class HostKeyPrompt {
 public:
  virtual ~HostKeyPrompt() = default;
  virtual Result<bool> Ask(const Context& ctx, const HostKeyQuestion& q) = 0;
};

// Told about every accepted key.
class HostKeyObserver {
 public:
  virtual ~HostKeyObserver() = default;
  virtual void Verified(const HostKeyQuestion& q) = 0;
};

class HostKeyPolicy {
 public:
  std::vector<std::string> SystemKnownHosts;
  std::string ManagedPath;
  HostKeyPrompt* Prompt = nullptr;
  HostKeyObserver* Verified = nullptr;

  // Accepts or refuses the key the server at remoteAddr presented; dialed is
  // the address we dialled ("host:port").
  Result<> Check(const Context& ctx, const std::string& label, const std::string& dialed,
                 const std::string& remoteAddr, const PublicKey& key);
  // Host-key algorithms in preference order, those of recorded keys first;
  // empty when nothing is recorded for the host.
  Result<std::vector<std::string>> HostKeyAlgorithms(const std::string& dialed, const std::string& remoteAddr);

 private:
  struct Loaded {
    std::string file;
    std::vector<KnownHostLine> lines;
  };
  Result<std::vector<Loaded>> load(std::string& managed);
  Result<> appendManaged(const std::string& managed, const std::string& dialed, const std::string& remoteAddr,
                         const PublicKey& key);
  std::mutex mu_;
};

}  // namespace qm::remote
