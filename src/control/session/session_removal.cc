/*
 * Deletes what a session left on disk, found from its transcript path. The steps run one after
 * another and none stops the rest: each failure goes into one list, which comes back joined, or as
 * no error when it is empty.
 */
#include "control/session/session_removal.h"

#include <filesystem>
#include <string>
#include <vector>

#include "agent/subagent/subagent_files.h"
#include "jobs/jobs.h"
#include "sessioninbox/sessioninbox.h"
#include "store/layout.h"
#include "store/paths.h"
#include "text/strings.h"

namespace qm::control {

Error RemoveSessionFiles(std::string_view dir, std::string_view path) {
  // A blank path counts as nothing to remove and succeeds, so no step below runs on an empty path.
  if (text::TrimSpace(path).empty()) return Error();
  std::vector<Error> errs;
  auto keep = [&](const Result<>& r) {
    if (!r) errs.push_back(r.error());
  };
  keep(jobs::Manager::RemoveArtifacts(path));
  keep(store::RemoveSessionArtifacts(path));
  keep(sessioninbox::RemoveDir(path));
  // The checkpoints hold the copies of the files the session wrote, and
  // their blob store is the session's own.
  const std::string checkpoints = store::SessionCheckpointsDir(path);
  std::error_code ec;
  std::filesystem::remove_all(checkpoints, ec);
  // A checkpoint folder that is already gone is no failure.
  if (ec && ec != std::errc::no_such_file_or_directory) errs.push_back(Errorf("remove {}: {}", checkpoints, ec.message()));
  if (!text::TrimSpace(dir).empty()) {
    // Sub-agent runs are looked up in the folder by the parent's branch id, so without a folder
    // this step is skipped.
    keep(agent::DeleteSubagentsByParent(dir, store::BranchID(path)));
  }
  if (errs.empty()) return Error();
  return Error::Join(std::move(errs));
}

}  // namespace qm::control
