// Receipts of background sub-agent jobs, parked on the job until a later turn
// of the same session leases and commits them.
#include "evidence/outcome.h"
#include "jobs/jobs_internal.h"
#include "platform/host.h"

namespace qm::jobs {

// The flag says whether the job was found and has ended, not whether there are receipts: a
// committed job gives an empty list with true. A lease copies the receipts and marks nothing, so
// repeated calls give the same list until CommitEvidenceForSession clears it.
std::pair<std::vector<evidence::Receipt>, bool> Manager::TryLeaseEvidenceForSession(std::string_view session,
                                                                                    std::string_view id) {
  JobPtr job;
  {
    std::lock_guard lock(mu_);
    job = Impl::findJobLocked(*this, session, id);
  }
  if (!job) return {{}, false};
  std::lock_guard lock(job->mu);
  if (!job->done->Closed()) return {{}, false};
  if (job->evidenceCommitted) return {{}, true};
  return {job->evidence.Receipts, true};
}

std::vector<std::string> Manager::PendingEvidenceJobIDsForSession(std::string_view session) {
  std::vector<std::string> out;
  std::lock_guard lock(mu_);
  for (const auto& key : order_) {
    auto it = jobs_.find(key);
    if (it == jobs_.end() || !sessionMatches(session, *it->second)) continue;
    Job& j = *it->second;
    // Nests the job's mutex inside mu_, so code that holds a job's mutex must not take mu_. The
    // lease and the commit drop mu_ before they lock the job.
    std::lock_guard jl(j.mu);
    if (j.done->Closed() && !j.evidenceCommitted && !j.evidence.Receipts.empty()) out.push_back(j.ID);
  }
  return out;
}

void Manager::CommitEvidenceForSession(std::string_view session, std::string_view id) {
  JobPtr job;
  {
    std::lock_guard lock(mu_);
    job = Impl::findJobLocked(*this, session, id);
  }
  if (!job) return;
  std::lock_guard lock(job->mu);
  if (!job->done->Closed() || job->evidenceCommitted) return;
  job->evidenceCommitted = true;
  bool had = !job->evidence.Receipts.empty();
  job->evidence.Receipts.clear();
  if (!had) return;
  // Comes after the clear, so that the new meta holds no mutation evidence and a later load
  // restores no receipt.
  if (auto r = Impl::writeJobMetaLocked(*this, *job, job->status); !r) {
    Impl::noteArtifactErr(*job, "evidence drain: " + r.error().Message());
  }
}

std::optional<ArtifactMutationEvidence> Manager::Impl::mutationEvidenceForArtifact(
    const std::vector<evidence::Receipt>& receipts) {
  int64_t first = -1;
  for (size_t i = 0; i < receipts.size(); ++i) {
    // A failed mutation does not count: a good read, a failed write and a good write give first =
    // 2.
    if (receipts[i].Success && receipts[i].Mutation) {
      first = static_cast<int64_t>(i);
      break;
    }
  }
  if (first < 0) return std::nullopt;
  ArtifactMutationEvidence ev;
  ev.Risk = evidence::ClassifyMutationRisk(receipts, first, {}, platform::HostPathStyle());
  ev.Paths = evidence::ChildEvidenceSummary{receipts}.MutationPaths();
  return ev;
}

std::vector<evidence::Receipt> Manager::Impl::mutationEvidenceFromArtifact(const ArtifactMeta& meta) {
  if (meta.Kind != "task") return {};
  evidence::Receipt r;
  r.ToolName = "background_task_recovery";
  r.Success = true;
  r.Write = true;
  r.Mutation = true;
  r.MutationEvidence = std::string(evidence::kMutationProven);
  // Version 1 records absence too, so a missing evidence object means no receipt. Other versions
  // cannot tell and fall through to a receipt without paths.
  if (meta.MutationEvidenceVersion == 1) {
    if (!meta.MutationEvidence) return {};
    // Any other risk, such as high, still yields the proven mutation but leaves Paths empty.
    if (meta.MutationEvidence->Risk == "low" || meta.MutationEvidence->Risk == "medium") {
      r.Paths = meta.MutationEvidence->Paths;
    }
  }
  return {r};
}

}  // namespace qm::jobs
