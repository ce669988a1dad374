// Keeps credentials out of text that leaves the program (errors shown to the
// user or the model, UI values) and out of child-process environments.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qm::secrets {

// Targeted redaction: URL user information, sensitive key/value pairs,
// cookies, bearer tokens and known token shapes, keeping a recognisable head
// and tail of long values. A text without any of them comes back byte for
// byte, so comparing input and output tells whether a text holds a credential.
std::string Redact(std::string_view text);

// Redact plus keyword assignments, masked remnants and long mixed-case or
// digit-bearing runs, every masked token collapsed to "****". For error texts
// and UI values.
std::string RedactCredentials(std::string_view text);

// A server address as texts show it: the user information left out, every
// query value "****", the path cut to its first segment ("/mcp/…") and no
// fragment: "http://u:p@host/mcp/<key>?k=v" is "http://host/mcp/…?k=****".
std::string MaskURL(std::string_view address);

// RedactCredentials of the error's message; "" for an empty error.
std::string RedactError(const Error& err);

// Values of the program's own secrets shorter than this are left in texts:
// they would match ordinary words.
inline constexpr size_t kMinKnownSecretLength = 8;

// Keeps a secret the environment does not hold (the serve token, an OAuth
// token) for RedactKnownSecrets, under the name its placeholder shows.
void RegisterSecretValue(std::string_view name, std::string_view value);

// text with every value of the program's own secrets (the current values of
// the registered credential variables and the registered secret values)
// replaced by "[redacted: NAME]", also the parts of their base64 that
// stay the same wherever a value sits in encoded data ("[redacted: NAME
// base64]") and its hex dump without separators ("[redacted: NAME hex]").
// For everything that reaches the model, an
// event or a file: a tool's output may print any of them.
std::string RedactKnownSecrets(std::string_view text);

// RedactKnownSecrets over a stream written in chunks (a job's output): the
// end of a chunk that may begin a value is held back until the next chunk
// or Flush, so a value cut between two chunks is still replaced whole.
class KnownSecretStream {
 public:
  // What may go out of the stream's text so far.
  std::string Write(std::string_view chunk);
  // The rest, at the stream's end.
  std::string Flush();
  // What is held back now: at most a proper beginning of one value.
  std::string_view Held() const { return held_; }

 private:
  std::string held_;
};

// The values in a server's address (the password of its user information,
// a path segment or query value that reads like a key or sits under a
// credential-named parameter) and in its headers (a
// credential-named header's value, with and without its scheme word, and
// every value that reads like a token), kept for RedactKnownSecrets under
// names that begin with label ("mcp docs") and say where they come from.
void RegisterServerSecrets(std::string_view label, std::string_view url,
                           const std::vector<std::pair<std::string, std::string>>& headers);

// Adds each name, trimmed and upper-cased, to the registered credential
// variables; empty names are skipped. Names are never removed.
void RegisterCredentialEnvKeys(const std::vector<std::string>& names);

// Whether a variable name looks like a credential (API_KEY, TOKEN, SECRET,
// PASSWORD, PASSWD, ..._PWD as words of the name).
bool EnvKeySensitive(std::string_view name);

// Keeps the entries that hold "=", whose name is not sensitive and not registered.
std::vector<std::string> FilterEnv(std::vector<std::string> env);

// The process environment for a child process: filtered by FilterEnv when the
// filter switch is on; otherwise without entries lacking "=" and registered names.
std::vector<std::string> ProcessEnv();

void SetFilterSubprocessEnv(bool on);
bool FilterSubprocessEnv();
void SetProtectSensitiveFiles(bool on);
bool ProtectSensitiveFiles();

// The places in a home folder where other programs keep their keys and
// logins: the SSH and GnuPG folders, cloud and cluster credentials, netrc and
// git credentials. What protect_sensitive_files keeps from readers.
std::vector<std::string> SensitiveHomePaths(std::string_view home);

}  // namespace qm::secrets
