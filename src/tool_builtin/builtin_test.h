// Shared pieces of this package's tests: a real temporary-folder source and
// a recording approver of configuration writes.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "sessiontemp/sessiontemp_internal.h"
#include "testing/temp_dir.h"
#include "tool/tool.h"
#include "tool_builtin/paths.h"

namespace qm::tool::builtin::testing {

// A session temporary-folder manager with one owner whose folder is
// parent/"session-tmp", made on the first lease; made counts the folders made.
inline sessiontemp::Manager dirTempManager(const std::filesystem::path& parent,
                                           std::shared_ptr<int> made = std::make_shared<int>(0)) {
  sessiontemp::ManagerOptions o;
  o.root = parent.string();
  o.mkDir = [parent, made](const std::string&) -> Result<std::string> {
    std::filesystem::create_directories(parent / "session-tmp");
    ++*made;
    return (parent / "session-tmp").string();
  };
  auto m = sessiontemp::newManager(std::move(o));
  m.Retain();
  return m;
}

class RecordingApprover : public ConfigWriteApprover, public ConfigWriteSessionChecker {
 public:
  RecordingApprover(bool approve, std::string reason, bool sessionAllowed = false)
      : approve_(approve), reason_(std::move(reason)), sessionAllowed_(sessionAllowed) {}
  Result<ConfigWriteDecision> ApproveManagedConfigWrite(const Context&, const ConfigWriteRequest& req) override {
    asked.push_back(req.Path);
    return ConfigWriteDecision{approve_, reason_};
  }
  bool ManagedConfigWriteSessionAllowed(const Context&, const ConfigWriteRequest&) override { return sessionAllowed_; }
  std::vector<std::string> asked;

 private:
  bool approve_;
  std::string reason_;
  bool sessionAllowed_;
};

}  // namespace qm::tool::builtin::testing
