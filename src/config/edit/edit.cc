/*
 * Edits a configuration file by two routes. editConfigFile goes through a decoded Config (load,
 * callback, SaveTo) and takes and frees the lock itself. WritePermissionsAllow works on the file's
 * text: it swaps one key, decodes the outcome as a check, and takes no lock.
 */
#include "config/edit/edit.h"

#include "config/config_paths.h"
#include "config/decode.h"
#include "config/edit_load.h"
#include "config/edit_lock.h"
#include "config/file_write.h"
#include "config/render/render.h"
#include "config/render/write.h"
#include "config/toml_assignment.h"
#include "fileutil/encoding/encoding.h"
#include "text/strings.h"

namespace qm::config {

Result<> editConfigFile(std::string_view path, bool loadEnv, const ConfigChange& change) {
  if (!change) return Failf("edit config: nil callback");
  QM_ASSIGN_OR_RETURN(EditRelease release, lockConfigFilesEdits({std::string(path)}));
  auto run = [&]() -> Result<> {
    QM_ASSIGN_OR_RETURN(Config cfg, loadForEditStrict(path, loadEnv));
    QM_TRY(change(cfg));
    return SaveTo(cfg, path);
  };
  auto result = run();
  // The macros in the lambda return from the lambda alone, so this line is reached after a failed
  // load, change or save too.
  release();
  return result;
}

Result<> WritePermissionsAllow(std::string_view path, const std::vector<std::string>& rules) {
  if (text::TrimSpace(path).empty()) return Failf("write permissions: empty config path");
  QM_ASSIGN_OR_RETURN(ConfigStat st, statConfigPath(path));
  std::string current;
  if (st.exists) {
    QM_ASSIGN_OR_RETURN(current, readConfigText(st.path));
  }
  const std::string list = renderStringArray(rules);
  const std::string updated = current.empty() ? "[permissions]\nallow = " + list + "\n"
                                              : upsertTOMLSectionKey(current, "permissions", "allow", "allow = " + list);
  Config decoded;
  if (auto r = decodeTOMLBytes(updated, decoded); !r) {
    return Fail(Wrap(r.error(), "write permissions: validate updated config"));
  }
  // Decoding without an error is not enough: this catches a text whose allow list parses but
  // differs, order included, before the file is touched.
  if (decoded.Permissions.Allow != rules) {
    return Failf("write permissions: validate updated allow: got {}, want {}", text::List(decoded.Permissions.Allow),
                 text::List(rules));
  }
  return writeConfigFileResolved(st.path, updated, isUserConfigPath(path) ? 0600 : 0644);
}

}  // namespace qm::config
