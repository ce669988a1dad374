/*
 * Holds process-wide registries of credential variable names and of secret values, and uses them
 * to filter environments and redact text. The Register functions fill them; knownSecrets joins the
 * registered values with those of registered variables in the current environment and adds base64
 * and hex forms. RedactKnownSecrets and KnownSecretStream build that list anew when they need it,
 * so a late registration counts from the next call on. ProcessEnv drops registered names whatever
 * the filter switch says, and names that look sensitive when it is on.
 */
#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>

#include <re2/re2.h>

#include "hash/base64.h"
#include "platform/env.h"
#include "secrets/secrets.h"
#include "text/strings.h"

namespace qm::secrets {
namespace {

// Guards Registered() and RegisteredValues() alike. It is not recursive, so IsRegistered must not
// be called while this thread holds it.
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

// The word must stand between separators or the ends: MY_API_KEY matches, TOKENIZER does not.
// "pwd" needs a separator before it, which leaves the shell's own PWD and OLDPWD alone.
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
    // An entry without '=' has no name to check and is dropped too.
    return eq == std::string::npos || IsRegistered(std::string_view(entry).substr(0, eq));
  });
  return env;
}

// Keyed by value, so a value registered twice keeps the last name given.
std::map<std::string, std::string, std::less<>>& RegisteredValues() {
  static std::map<std::string, std::string, std::less<>> values;
  return values;
}

struct knownSecret {
  std::string name, value;
};

// The parts of value's base64 that stay the same wherever it sits in the
// encoded data (each of the three alignments), in both alphabets: the
// leading and trailing characters that share bits with neighbouring bytes
// are left out.
std::vector<std::string> base64Cores(std::string_view value) {
  std::vector<std::string> out;
  // o zero bytes stand in front of the value. One such byte spills into the first two characters
  // and two bytes into the first three, so those are skipped.
  constexpr size_t skip[] = {0, 2, 3};
  for (size_t o = 0; o < 3; o++) {
    const std::string enc = hash::Base64Encode(std::string(o, '\0') + std::string(value));
    const size_t total = o + value.size(), r = total % 3;
    // Full characters end here: one leftover byte fills one character and two fill two; the next
    // character would also carry bits of what follows. For 8 bytes at o = 1, total is 9, end is
    // 12, and the core has 10 characters.
    const size_t end = total / 3 * 4 + (r == 0 ? 0 : r == 1 ? 1 : 2);
    // The comparison with skip must come first, since the unsigned subtraction after it would
    // wrap.
    if (end <= skip[o] || end - skip[o] < kMinKnownSecretLength) continue;
    std::string core = enc.substr(skip[o], end - skip[o]);
    std::string url = core;
    for (char& c : url) c = c == '+' ? '-' : c == '/' ? '_' : c;
    for (auto* v : {&core, &url})
      if (std::find(out.begin(), out.end(), *v) == out.end()) out.push_back(*v);
  }
  return out;
}

// Every value with its base64 forms, longest first, so a value that holds
// another is replaced whole.
std::vector<knownSecret> knownSecrets() {
  std::vector<knownSecret> plain;
  {
    // The lock ends with this block because IsRegistered below takes the same mutex.
    std::shared_lock lock(registered_mu);
    if (Registered().empty() && RegisteredValues().empty()) return plain;
    for (const auto& [value, name] : RegisteredValues()) plain.push_back({name, value});
  }
  for (const std::string& entry : platform::Environ()) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos || entry.size() - eq - 1 < kMinKnownSecretLength) continue;
    const std::string_view name = std::string_view(entry).substr(0, eq);
    if (!IsRegistered(name)) continue;
    plain.push_back({std::string(name), entry.substr(eq + 1)});
  }
  std::vector<knownSecret> out = plain;
  for (const auto& s : plain) {
    for (auto& core : base64Cores(s.value)) out.push_back({s.name + " base64", std::move(core)});
    // As a hex dump without separators prints it (xxd -p, od -An -tx1 | tr -d ' ').
    std::string lower, upper;
    for (unsigned char c : s.value) {
      lower += "0123456789abcdef"[c >> 4];
      lower += "0123456789abcdef"[c & 15];
      upper += "0123456789ABCDEF"[c >> 4];
      upper += "0123456789ABCDEF"[c & 15];
    }
    out.push_back({s.name + " hex", std::move(lower)});
    out.push_back({s.name + " hex", std::move(upper)});
  }
  std::sort(out.begin(), out.end(),
            [](const knownSecret& a, const knownSecret& b) { return a.value.size() > b.value.size(); });
  return out;
}

std::string redactWith(const std::vector<knownSecret>& secrets, std::string_view text) {
  std::string out(text);
  if (out.size() < kMinKnownSecretLength) return out;
  for (const auto& s : secrets) {
    size_t at = out.find(s.value);
    if (at == std::string::npos) continue;
    const std::string placeholder = "[redacted: " + s.name + "]";
    // Searching goes on behind the placeholder; a name that contains the value would otherwise be
    // matched again without end.
    for (; at != std::string::npos; at = out.find(s.value, at + placeholder.size()))
      out.replace(at, s.value.size(), placeholder);
  }
  return out;
}

}  // namespace

void RegisterSecretValue(std::string_view name, std::string_view value) {
  if (value.size() < kMinKnownSecretLength) return;
  std::unique_lock lock(registered_mu);
  RegisteredValues()[std::string(value)] = std::string(text::TrimSpace(name));
}

std::string RedactKnownSecrets(std::string_view text) {
  if (text.size() < kMinKnownSecretLength) return std::string(text);
  return redactWith(knownSecrets(), text);
}

namespace {

// The longest end of text, starting at from or later, that may begin a value.
size_t heldLength(const std::vector<knownSecret>& secrets, std::string_view text, size_t from) {
  size_t best = 0;
  const size_t room = text.size() - from;
  for (const auto& s : secrets) {
    // A whole value is not held back, hence size() - 1. Counting down from the longest prefix lets
    // the first hit settle the value: for "abcdefgh" and a text ending in "xabc", k stops at 3.
    for (size_t k = std::min(s.value.size() - 1, room); k > best; k--) {
      if (text.ends_with(std::string_view(s.value).substr(0, k))) {
        best = k;
        break;
      }
    }
  }
  return best;
}

}  // namespace

// Returns the text that can be passed on and keeps back an end that may be the start of a value.
// With "s3cretvalue" known, "key s3cr" returns "key " and holds "s3cr"; a following "etvalue ok"
// then completes the value, which goes out as one placeholder.
std::string KnownSecretStream::Write(std::string_view chunk) {
  held_.append(chunk);
  const auto secrets = knownSecrets();
  // The split: before the longest end that may begin a value, and never
  // inside a whole value.
  size_t split = held_.size() - heldLength(secrets, held_, 0);
  // A split can fall inside a whole value: "abcdefgabc" ends in "abc", its own beginning, so the
  // first split is 7 and must move to 10. A moved split may land in another value, so the check
  // repeats; it ends because split only grows.
  for (bool moved = true; moved;) {
    moved = false;
    for (const auto& s : secrets) {
      const size_t n = s.value.size();
      // A value starting before split - n + 1 ends at or before the split, so the search can begin
      // there.
      for (size_t at = held_.find(s.value, split >= n ? split - n + 1 : 0); at != std::string::npos && at < split;
           at = held_.find(s.value, at + 1)) {
        if (at + n <= split) continue;
        split = at + n;
        moved = true;
        break;
      }
    }
    if (moved) split = held_.size() - heldLength(secrets, held_, split);
  }
  std::string out = redactWith(secrets, std::string_view(held_).substr(0, split));
  held_.erase(0, split);
  return out;
}

// Must be called at the end of the stream, or the held text is lost. A mere beginning of a value
// comes out unmasked, as it never became whole.
std::string KnownSecretStream::Flush() {
  std::string out = redactWith(knownSecrets(), held_);
  held_.clear();
  return out;
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecoded(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) {
    // Both digits must exist and be valid; a broken escape such as "%4" or "%zz" is copied as it
    // stands. "a%2Fb+c" becomes "a/b c".
    if (v[i] == '%' && i + 2 < v.size() && hexValue(v[i + 1]) >= 0 && hexValue(v[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(v[i + 1]) * 16 + hexValue(v[i + 2])));
      i += 2;
    } else {
      out.push_back(v[i] == '+' ? ' ' : v[i]);
    }
  }
  return out;
}

void registerBothForms(const std::string& name, std::string_view value) {
  RegisterSecretValue(name, value);
  if (const std::string decoded = percentDecoded(value); decoded != value) RegisterSecretValue(name, decoded);
}

// A header whose name says it carries a credential.
bool credentialHeader(std::string_view name) {
  // A plain substring test, wider than SensitiveName: "Monkey" counts because it holds KEY. It
  // serves query keys as well as headers.
  const std::string n = NormalizeName(name);
  for (std::string_view word :
       {"AUTH", "KEY", "TOKEN", "SECRET", "PASSWORD", "PASSWD", "COOKIE", "SESSION", "SIGNATURE", "CREDENTIAL"})
    if (n.find(word) != std::string::npos) return true;
  return false;
}

// A value that reads like a token: one word of 16 or more bytes with a digit
// or both letter cases.
bool tokenLike(std::string_view v) {
  if (v.size() < 16 || v.find_first_of(" \t") != std::string_view::npos) return false;
  bool digit = false, upper = false, lower = false;
  for (char c : v) {
    digit = digit || (c >= '0' && c <= '9');
    upper = upper || (c >= 'A' && c <= 'Z');
    lower = lower || (c >= 'a' && c <= 'z');
  }
  return digit || (upper && lower);
}

}  // namespace

void RegisterServerSecrets(std::string_view label, std::string_view url,
                           const std::vector<std::pair<std::string, std::string>>& headers) {
  const std::string who(text::TrimSpace(label));
  std::string_view rest = text::TrimSpace(url);
  if (const size_t scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  const size_t authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
  const std::string_view authority = rest.substr(0, authorityEnd);
  // The last '@' ends the user information, since a password may contain one itself.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view info = authority.substr(0, at);
    const size_t colon = info.find(':');
    registerBothForms(who + " url user information", colon == std::string_view::npos ? info : info.substr(colon + 1));
  }
  rest.remove_prefix(authorityEnd);
  rest = rest.substr(0, rest.find('#'));
  const size_t q = rest.find('?');
  // A key in the path ("/mcp/<key>") is as good as one in the query.
  for (const auto part : text::Split(rest.substr(0, q), "/"))
    if (tokenLike(part)) registerBothForms(who + " url", part);
  if (q != std::string_view::npos) {
    for (const auto pair : text::Split(rest.substr(q + 1), "&")) {
      const size_t eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      // A plain word ("?transport=streamable") would mask that word everywhere.
      const std::string_view key = pair.substr(0, eq), value = pair.substr(eq + 1);
      // One digit is enough for a query value, where tokenLike also asks for 16 bytes.
      const bool digit = value.find_first_of("0123456789") != std::string_view::npos;
      if (credentialHeader(key) || tokenLike(value) || digit)
        registerBothForms(who + " url " + std::string(key), value);
    }
  }
  for (const auto& [key, raw] : headers) {
    const std::string_view value = text::TrimSpace(raw);
    const std::string name = who + " header " + key;
    if (credentialHeader(key)) {
      RegisterSecretValue(name, value);
      // "Bearer <token>": the token alone is printed as often.
      if (const size_t blank = value.find(' '); blank != std::string_view::npos)
        RegisterSecretValue(name, text::TrimSpace(value.substr(blank + 1)));
    } else if (tokenLike(value)) {
      RegisterSecretValue(name, value);
    }
  }
}

void RegisterCredentialEnvKeys(const std::vector<std::string>& names) {
  std::unique_lock lock(registered_mu);
  for (const std::string& n : names) {
    std::string key = NormalizeName(n);
    // An empty key would match Windows entries such as "=C:=C:\dir", whose name before the first
    // '=' is empty.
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

// A change takes effect at the next ProcessEnv call; environments already returned stay as they
// are.
void SetFilterSubprocessEnv(bool on) { filter_switch.store(on); }
bool FilterSubprocessEnv() { return filter_switch.load(); }
void SetProtectSensitiveFiles(bool on) { protect_switch.store(on); }
bool ProtectSensitiveFiles() { return protect_switch.load(); }

}  // namespace qm::secrets
