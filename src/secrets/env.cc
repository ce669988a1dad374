#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>

#include <re2/re2.h>

#include "platform/env.h"
#include "secrets/secrets.h"
#include "text/strings.h"

namespace qm::secrets {
namespace {

std::shared_mutex registered_mu;
std::set<std::string, std::less<>>& Registered() {
  static std::set<std::string, std::less<>> names;
  return names;
}

std::atomic<bool> filter_switch{false};
std::atomic<bool> protect_switch{false};

std::string NormalizeName(std::string_view name) {
  std::string out(text::TrimSpace(name));
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

const RE2& SensitiveName() {
  static const RE2 re = [] {
    RE2::Options opt;
    opt.set_encoding(RE2::Options::EncodingLatin1);
    opt.set_case_sensitive(false);
    return RE2(
        R"((?:^|[_\-])(?:api[_\-]?key|access[_\-]?key|private[_\-]?key|secret|token|password|passwd)(?:[_\-]|$)|[_\-]pwd(?:[_\-]|$))",
        opt);
  }();
  return re;
}

bool IsRegistered(std::string_view name) {
  const std::string key = NormalizeName(name);
  std::shared_lock lock(registered_mu);
  return Registered().contains(key);
}

// Without the filter switch only the registered credential names are dropped.
std::vector<std::string> filterRegisteredCredentialEnv(std::vector<std::string> env) {
  std::erase_if(env, [](const std::string& entry) {
    const size_t eq = entry.find('=');
    return eq == std::string::npos || IsRegistered(std::string_view(entry).substr(0, eq));
  });
  return env;
}

std::map<std::string, std::string, std::less<>>& RegisteredValues() {
  static std::map<std::string, std::string, std::less<>> values;
  return values;
}

struct knownSecret {
  std::string name, value;
};

// Longest first, so a value that holds another is replaced whole.
std::vector<knownSecret> knownSecrets() {
  std::vector<knownSecret> out;
  {
    std::shared_lock lock(registered_mu);
    if (Registered().empty() && RegisteredValues().empty()) return out;
    for (const auto& [value, name] : RegisteredValues()) out.push_back({name, value});
  }
  for (const std::string& entry : platform::Environ()) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos || entry.size() - eq - 1 < kMinKnownSecretLength) continue;
    const std::string_view name = std::string_view(entry).substr(0, eq);
    if (!IsRegistered(name)) continue;
    out.push_back({std::string(name), entry.substr(eq + 1)});
  }
  std::sort(out.begin(), out.end(),
            [](const knownSecret& a, const knownSecret& b) { return a.value.size() > b.value.size(); });
  return out;
}

}  // namespace

void RegisterSecretValue(std::string_view name, std::string_view value) {
  if (value.size() < kMinKnownSecretLength) return;
  std::unique_lock lock(registered_mu);
  RegisteredValues()[std::string(value)] = std::string(text::TrimSpace(name));
}

std::string RedactKnownSecrets(std::string_view text) {
  std::string out(text);
  if (out.size() < kMinKnownSecretLength) return out;
  for (const auto& s : knownSecrets()) {
    size_t at = out.find(s.value);
    if (at == std::string::npos) continue;
    const std::string placeholder = "[redacted: " + s.name + "]";
    for (; at != std::string::npos; at = out.find(s.value, at + placeholder.size()))
      out.replace(at, s.value.size(), placeholder);
  }
  return out;
}

void RegisterCredentialEnvKeys(const std::vector<std::string>& names) {
  std::unique_lock lock(registered_mu);
  for (const std::string& n : names) {
    std::string key = NormalizeName(n);
    if (!key.empty()) Registered().insert(std::move(key));
  }
}

bool EnvKeySensitive(std::string_view name) {
  const std::string_view n = text::TrimSpace(name);
  if (n.empty()) return false;
  return RE2::PartialMatch(re2::StringPiece(n.data(), n.size()), SensitiveName());
}

std::vector<std::string> FilterEnv(std::vector<std::string> env) {
  std::erase_if(env, [](const std::string& entry) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) return true;
    const std::string_view name = std::string_view(entry).substr(0, eq);
    return EnvKeySensitive(name) || IsRegistered(name);
  });
  return env;
}

std::vector<std::string> ProcessEnv() {
  std::vector<std::string> env = platform::Environ();
  if (FilterSubprocessEnv()) return FilterEnv(std::move(env));
  return filterRegisteredCredentialEnv(std::move(env));
}

void SetFilterSubprocessEnv(bool on) { filter_switch.store(on); }
bool FilterSubprocessEnv() { return filter_switch.load(); }
void SetProtectSensitiveFiles(bool on) { protect_switch.store(on); }
bool ProtectSensitiveFiles() { return protect_switch.load(); }

}  // namespace qm::secrets
