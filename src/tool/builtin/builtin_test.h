// Shared pieces of this package's tests: a real temporary-folder source and
// a recording approver of configuration writes.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "testing/temp_dir.h"
#include "tool/builtin/paths.h"
#include "tool/tool.h"

namespace qm::tool::builtin::testing {

// Makes its folder below a real parent on first Acquire.
class DirTempFolders : public TempFolders {
 public:
  explicit DirTempFolders(std::filesystem::path parent) : parent_(std::move(parent)) {}
  // Stays empty until the first Acquire, so a test can see that no folder has been made yet.
  std::string Dir() override { return made_ ? (parent_ / "session-tmp").string() : std::string(); }
  // Every lease points at the same session-tmp folder, and the acquired counter tells how often
  // one was requested. Lease has no cleanup of its own: dropping it leaves the folder on disk for
  // the test to inspect or remove.
  Result<std::unique_ptr<TempLease>> Acquire() override {
    struct Lease : TempLease {
      std::string d;
      std::string Dir() const override { return d; }
    };
    std::filesystem::create_directories(parent_ / "session-tmp");
    made_ = true;
    auto l = std::make_unique<Lease>();
    l->d = (parent_ / "session-tmp").string();
    ++acquired;
    return std::unique_ptr<TempLease>(std::move(l));
  }
  int acquired = 0;

 private:
  std::filesystem::path parent_;
  bool made_ = false;
};

// Gives the answers fixed at construction, whatever the request. Only ApproveManagedConfigWrite
// adds to asked, in call order and with repeats; the session check leaves no trace there, so an
// empty list means approval was never requested.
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
