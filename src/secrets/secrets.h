// Keeps credentials out of text that leaves the program (errors shown to the
// user or the model, UI values) and out of child-process environments.
#pragma once

#include <string>
#include <string_view>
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
// replaced by "[redacted: NAME]". For everything that reaches the model, an
// event or a file: a tool's output may print any of them.
std::string RedactKnownSecrets(std::string_view text);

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
