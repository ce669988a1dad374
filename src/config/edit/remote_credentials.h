// A user-configuration edit that changes credentials with it (a remote
// host saved or removed with its password or key passphrase): the
// credentials are put back when the configuration cannot be saved.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace qm::config {

struct RemoteCredentialChange {
  std::string Name;  // a credential variable name
  std::string Value;
  bool Remove = false;  // remove the credential instead of setting it
};

using CredentialEditFunc = std::function<Result<std::vector<RemoteCredentialChange>>(Config&)>;

// Under the user file's edit lock: load the user file for editing, apply
// change, write its credential changes, save. A failed credential write or
// save restores the credentials changed so far; while the user lock could
// not be taken nothing is written at all ("save user config: ...").
Result<> EditUserConfigWithCredentials(const CredentialEditFunc& change);

}  // namespace qm::config
