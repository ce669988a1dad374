/*
 * Decides whether a server's host key is accepted, by comparing it with the records of known_hosts
 * files. Check and HostKeyAlgorithms both begin with load, which reads and parses the files anew
 * on each call, so edits made between calls count. Both then turn the dialled and the remote
 * address into known_hosts names and match the records against them. HostKeyAlgorithms belongs
 * before the key exchange, as it steers the server towards a key type already on record; Check
 * judges the key that arrives and may append it to the managed file.
 */
#include "remote/knownhosts.h"

#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>

#include "config/well_known.h"
#include "hash/base64.h"
#include "platform/privatedir.h"
#include "platform/sockets.h"
#include "platform/userdirs.h"
#include "remote/host.h"
#include "remote/strings_internal.h"

namespace qm::remote {

// Both also serve as the cause of longer errors built below, so callers can test for them with Is
// whatever the full text says.
const Error ErrHostKeyMismatch = Error::Sentinel("remote: host key mismatch");
const Error ErrHostKeyRejected = Error::Sentinel("remote: host key rejected");

namespace {

using internal::globMatch;
using internal::lowerASCII;
using internal::trimView;


// Runs of spaces and tabs count as one separator. Splitting stops after max fields and drops the
// rest, which is how a trailing comment on a record is ignored. The results point into s and must
// not outlive it.
std::vector<std::string_view> splitWS(std::string_view s, size_t max) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size() && out.size() < max) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    // Trailing blanks leave start at the end of the text; without this test they would add an
    // empty field.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}



// The salt is stored with the hash, so the only way to test a name is to hash it again with that
// salt. A malformed pattern simply does not match; it does not fail the file. The name is hashed
// exactly as given, so case matters here.
bool hashedMatch(std::string_view pattern, std::string_view name) {
  // |1|base64(salt)|base64(HMAC-SHA1(salt, name))
  if (!pattern.starts_with("|1|")) return false;
  std::string_view rest = pattern.substr(3);
  // '|' is no base64 character, so the first one after the prefix ends the salt.
  size_t bar = rest.find('|');
  if (bar == std::string_view::npos) return false;
  auto salt = hash::Base64Decode(rest.substr(0, bar));
  auto want = hash::Base64Decode(rest.substr(bar + 1));
  // An HMAC-SHA1 value is 20 bytes long; another length can never match.
  if (!salt || !want || want->size() != SHA_DIGEST_LENGTH) return false;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha1(), salt->data(), static_cast<int>(salt->size()), reinterpret_cast<const unsigned char*>(name.data()),
           name.size(), out, &len) == nullptr) {
    return false;
  }
  return len == want->size() && std::equal(out, out + len, reinterpret_cast<const unsigned char*>(want->data()));
}

struct SplitAddr {
  std::string host;
  std::string port;
};

// Splits "box:22" into "box" and "22", and "[::1]:2200" into "::1" and "2200". Without a port the
// port stays empty. No check is made that the port is a number.
SplitAddr splitHostPort(std::string_view addr) {
  SplitAddr out;
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close != std::string_view::npos) {
      out.host = std::string(addr.substr(1, close - 1));
      if (close + 1 < addr.size() && addr[close + 1] == ':') out.port = std::string(addr.substr(close + 2));
      return out;
    }
  }
  size_t colon = addr.rfind(':');
  // When the first and last colon differ, as in "fe80::1", the text is an IPv6 address without a
  // port and is kept whole.
  if (colon == std::string_view::npos || addr.find(':') != colon) {
    out.host = std::string(addr);
    return out;
  }
  out.host = std::string(addr.substr(0, colon));
  out.port = std::string(addr.substr(colon + 1));
  return out;
}

std::vector<std::string> candidateNames(const std::string& dialed, const std::string& remoteAddr) {
  std::vector<std::string> names{knownHostsNormal(dialed)};
  if (!trimView(remoteAddr).empty()) {
    std::string r = knownHostsNormal(remoteAddr);
    if (r != names.front()) names.push_back(r);
  }
  return names;
}

Result<std::string> readKnownHostsFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("open {}: cannot read", path));
  std::string data;
  // Asks for one byte more than allowed: a file of exactly the limit passes, and a longer one
  // shows itself without being read to its end.
  data.resize(kKnownHostsMaxBytes + 1);
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<size_t>(in.gcount()));
  if (data.size() > kKnownHostsMaxBytes) return Fail(Errorf("{}: file too large", path));
  return data;
}

// Links are followed, and whatever exists and is no folder passes. load uses this to leave out
// absent files instead of failing on them.
bool isRegularFile(const std::string& p) {
  std::error_code ec;
  auto st = std::filesystem::status(p, ec);
  return !ec && std::filesystem::exists(st) && !std::filesystem::is_directory(st);
}

// HostKeyAlgorithms keeps this order within both of its groups, so the order is the preference.
const std::vector<std::string>& hostKeyAlgorithmCandidates() {
  // What libssh offers, then what it keeps only for older servers.
  static const std::vector<std::string> c{
      "ssh-ed25519", "ecdsa-sha2-nistp521", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp256",
      "rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"};
  return c;
}

}  // namespace

std::string FingerprintSHA256(std::string_view blob) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(blob.data()), blob.size(), d);
  // 32 digest bytes become 44 base64 characters ending in one '=', which leaves 43 after the
  // prefix.
  std::string b64 = hash::Base64Encode(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

// Adds " (file:line)" for each record that holds another key, so the user can find the entry to
// look at. Locations without a file name are left out.
std::string HostKeyMismatchError::Text() const {
  std::string s = ErrHostKeyMismatch.Message() + " for " + Host + ": presented " + PresentedFingerprint +
                  "; known_hosts records a different key";
  for (const auto& l : Locations) {
    if (!l.Filename.empty()) s += " (" + l.Filename + ":" + std::to_string(l.Line) + ")";
  }
  return s;
}

// The error carries the struct for As and the sentinel for Is.
Error HostKeyMismatchError::ToError() const { return Error::Typed(*this, Text(), ErrHostKeyMismatch); }

// A missing port counts as 22. Brackets are taken off first and put back only with another port,
// so "[::1]:22" becomes "::1" while "[::1]:2200" stays as it is.
std::string knownHostsNormal(std::string_view addr) {
  SplitAddr a = splitHostPort(addr);
  if (a.port.empty() || a.port == "22") return a.host;
  return "[" + a.host + "]:" + a.port;
}

// A single bad line fails the whole text, so no record is silently lost, least of all a
// revocation.
Result<std::vector<KnownHostLine>> parseKnownHosts(std::string_view text) {
  std::vector<KnownHostLine> out;
  size_t start = 0;
  int lineNo = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    // Blank and comment lines count too, so the number is the one an editor shows.
    ++lineNo;
    if (nl - start > kKnownHostsMaxLine) return Fail(Errorf("line {}: line too long", lineNo));
    std::string_view line = trimView(text.substr(start, nl - start));
    start = nl + 1;
    if (line.empty() || line.front() == '#') continue;
    KnownHostLine rec;
    rec.Line = lineNo;
    if (line.front() == '@') {
      auto f = splitWS(line, 1);
      rec.Marker = std::string(f[0]);
      if (rec.Marker != "@cert-authority" && rec.Marker != "@revoked") {
        return Fail(Errorf("line {}: unknown marker {}", lineNo, rec.Marker));
      }
      // Cuts the marker off so that the rest has the same three fields as an unmarked line. A line
      // with a marker alone then fails for its missing key.
      line = trimView(line.substr(line.find(f[0]) + f[0].size()));
    }
    auto f = splitWS(line, 3);
    if (f.size() < 3) return Fail(Errorf("line {}: missing key", lineNo));
    size_t pos = 0;
    std::string_view hosts = f[0];
    while (pos <= hosts.size()) {
      size_t comma = hosts.find(',', pos);
      if (comma == std::string_view::npos) comma = hosts.size();
      // Skips empty pieces: "a,,b" gives two patterns.
      if (comma > pos) rec.Patterns.emplace_back(hosts.substr(pos, comma - pos));
      pos = comma + 1;
    }
    rec.Key.Type = std::string(f[1]);
    auto blob = hash::Base64Decode(f[2]);
    if (!blob || blob->empty()) return Fail(Errorf("line {}: bad key data", lineNo));
    rec.Key.Blob = std::move(*blob);
    // The blob names its own type first; a line whose two disagree is refused.
    if (rec.Key.Blob.size() < 4) return Fail(Errorf("line {}: bad key data", lineNo));
    // The length is big-endian: for "ssh-ed25519" the blob starts with the bytes 0, 0, 0, 11. The
    // casts to uint8_t keep bytes above 127 from turning negative.
    uint32_t n = (uint8_t(rec.Key.Blob[0]) << 24) | (uint8_t(rec.Key.Blob[1]) << 16) |
                 (uint8_t(rec.Key.Blob[2]) << 8) | uint8_t(rec.Key.Blob[3]);
    // The length is tested against what remains before it is used. compare also differs when the
    // lengths do, so a mere prefix of the type is not enough.
    if (n > rec.Key.Blob.size() - 4 || rec.Key.Blob.compare(4, n, rec.Key.Type) != 0) {
      return Fail(Errorf("line {}: key type {} does not match its data", lineNo, rec.Key.Type));
    }
    out.push_back(std::move(rec));
  }
  return out;
}

bool knownHostMatches(const KnownHostLine& line, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    bool matched = false, negated = false;
    std::string lname = lowerASCII(name);
    for (const auto& p : line.Patterns) {
      if (p.starts_with("|1|")) {
        // Gets the name in its own case, since lowering it would change the hash.
        matched = matched || hashedMatch(p, name);
      } else if (!p.empty() && p.front() == '!') {
        negated = negated || globMatch(lowerASCII(std::string_view(p).substr(1)), lname);
      } else {
        matched = matched || globMatch(lowerASCII(p), lname);
      }
    }
    if (matched && !negated) return true;
  }
  return false;
}

// Files named in SystemKnownHosts replace the two in the home folder. The managed file is created
// if absent and read last. Its path goes back through managed, and an empty path means that
// accepted keys are not stored.
Result<std::vector<HostKeyPolicy::Loaded>> HostKeyPolicy::load(std::string& managed) {
  std::vector<std::string> files;
  if (!SystemKnownHosts.empty()) {
    for (const auto& f : SystemKnownHosts) {
      std::string p = expandHome(f);
      if (isRegularFile(p)) files.push_back(p);
    }
  } else if (auto home = platform::UserHomeDir(); home && !home->empty()) {
    for (const char* name : {"known_hosts", "known_hosts2"}) {
      std::string p = *home + "/.ssh/" + name;
      if (isRegularFile(p)) files.push_back(p);
    }
  }
  managed = ManagedPath.empty() ? config::RemoteKnownHostsPath() : ManagedPath;
  if (!managed.empty()) {
    std::string dir = std::filesystem::path(managed).parent_path().string();
    // The folder has to exist before the file can be created in it.
    if (!dir.empty()) QM_TRY(platform::EnsurePrivateDir(dir));
    QM_TRY(platform::CreatePrivateFile(managed));
    files.push_back(managed);
  }
  std::vector<Loaded> out;
  for (const auto& f : files) {
    auto data = readKnownHostsFile(f);
    if (!data) return Fail(Wrap(data.error(), "load known_hosts"));
    auto lines = parseKnownHosts(*data);
    // Parse errors carry only a line number, so the file is added here; read errors already name
    // it.
    if (!lines) return Fail(Wrap(lines.error(), "load known_hosts: {}", f));
    out.push_back(Loaded{f, std::move(*lines)});
  }
  return out;
}

// All records are read before a verdict, because a revocation in a later file must beat a match in
// an earlier one. After that a match wins over differing records, since a host may have several
// keys, and only a host with no match and no differing record leads to a question.
Result<> HostKeyPolicy::Check(const Context& ctx, const std::string& label, const std::string& dialed,
                              const std::string& remoteAddr, const PublicKey& key) {
  std::string managed;
  QM_ASSIGN_OR_RETURN(auto loaded, load(managed));
  std::vector<std::string> names = candidateNames(dialed, remoteAddr);
  std::vector<KnownHostLocation> others;
  bool known = false;
  for (const auto& file : loaded) {
    for (const auto& rec : file.lines) {
      // Authority records neither prove nor contradict a plain key, so they must not count as a
      // mismatch.
      if (rec.Marker == "@cert-authority" || !knownHostMatches(rec, names)) continue;
      bool same = rec.Key.Blob == key.Blob;
      if (rec.Marker == "@revoked") {
        if (same) {
          return Fail(Errorf("remote: host key for {} is revoked ({}:{})", label, file.file, rec.Line));
        }
        // A revoked record of another key says nothing about this one and is kept out of others.
        continue;
      }
      if (same) {
        known = true;
      } else {
        others.push_back(KnownHostLocation{file.file, rec.Line});
      }
    }
  }
  std::string fp = FingerprintSHA256(key.Blob);
  HostKeyQuestion q{label, trimView(remoteAddr).empty() ? dialed : remoteAddr, key.Type, fp};
  if (known) {
    if (Verified != nullptr) Verified->Verified(q);
    return Ok();
  }
  // Stands before the prompt, so a changed key is refused without giving the user a chance to
  // accept it.
  if (!others.empty()) return Fail(HostKeyMismatchError{label, fp, others}.ToError());
  if (Prompt == nullptr) {
    return Fail(Error::WithCause(
        fmt::format("{} for {}: unknown host key {} (no confirmation available)", ErrHostKeyRejected.Message(), label, fp),
        ErrHostKeyRejected));
  }
  // A failed question ends the check with its error, and nothing is stored.
  QM_ASSIGN_OR_RETURN(bool accept, Prompt->Ask(ctx, q));
  if (!accept) return Fail(Error::WithCause(fmt::format("{} for {}", ErrHostKeyRejected.Message(), label), ErrHostKeyRejected));
  // The key is stored before the observer hears of it; if writing fails, the check fails despite
  // the user's consent.
  if (!managed.empty()) QM_TRY(appendManaged(managed, dialed, remoteAddr, key));
  if (Verified != nullptr) Verified->Verified(q);
  return Ok();
}

Result<> HostKeyPolicy::appendManaged(const std::string& managed, const std::string& dialed,
                                      const std::string& remoteAddr, const PublicKey& key) {
  // Taken for the append alone, so a check waiting for the user's answer does not hold up others.
  std::lock_guard lock(mu_);
  std::vector<std::string> names = candidateNames(dialed, remoteAddr);
  std::string line;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) line += ',';
    line += names[i];
  }
  // The newline ends the record, so the next append starts on a line of its own.
  line += ' ' + key.Type + ' ' + hash::Base64Encode(key.Blob) + '\n';
  return platform::AppendPrivateFile(managed, line);
}

// A server with several keys would otherwise be free to present one that is not on record, which
// Check reports as a mismatch.
Result<std::vector<std::string>> HostKeyPolicy::HostKeyAlgorithms(const std::string& dialed,
                                                                  const std::string& remoteAddr) {
  std::string managed;
  QM_ASSIGN_OR_RETURN(auto loaded, load(managed));
  std::vector<std::string> names = candidateNames(dialed, remoteAddr);
  std::vector<std::string> knownTypes;
  for (const auto& file : loaded) {
    for (const auto& rec : file.lines) {
      if (!rec.Marker.empty() || !knownHostMatches(rec, names)) continue;
      knownTypes.push_back(rec.Key.Type);
      // An RSA key is recorded as ssh-rsa whichever hash signs with it, so one such record favours
      // all three RSA algorithms, giving rsa-sha2-512, rsa-sha2-256, ssh-rsa and then the others.
      if (rec.Key.Type == "ssh-rsa") {
        knownTypes.push_back("rsa-sha2-512");
        knownTypes.push_back("rsa-sha2-256");
      }
    }
  }
  std::vector<std::string> first, rest;
  for (const auto& c : hostKeyAlgorithmCandidates()) {
    bool k = std::find(knownTypes.begin(), knownTypes.end(), c) != knownTypes.end();
    (k ? first : rest).push_back(c);
  }
  // Also reached when the recorded types are not among the candidates.
  if (first.empty()) return std::vector<std::string>{};
  first.insert(first.end(), rest.begin(), rest.end());
  return first;
}

}  // namespace qm::remote
