#include "extension/runtime.h"

#include <nlohmann/json.hpp>

#include "json/encode.h"

namespace qm::extension {

Result<std::string> ToJSON(const ResumeDecision& d) {
  nlohmann::ordered_json j;
  j["allowResume"] = d.AllowResume;
  j["cleanRollback"] = d.CleanRollback;
  j["hasIrreversible"] = d.HasIrreversible;
  if (!d.Notes.empty()) j["notes"] = d.Notes;
  if (!d.Blocking.empty()) j["blocking"] = d.Blocking;
  return json::Encode(j);
}

void PublishGate::Publish(uint64_t gen) {
  std::unique_lock lock(mu_);
  if (published_ != 0 && published_ != gen) draining_.insert(published_);
  draining_.erase(gen);
  published_ = gen;
}

void PublishGate::EndDrain(uint64_t gen) {
  std::unique_lock lock(mu_);
  draining_.erase(gen);
}

uint64_t PublishGate::Published() const {
  std::shared_lock lock(mu_);
  return published_;
}

bool PublishGate::IsDraining(uint64_t gen) const {
  std::shared_lock lock(mu_);
  return gen != 0 && draining_.contains(gen);
}

bool PublishGate::IsStale(uint64_t gen) const {
  std::shared_lock lock(mu_);
  return gen != 0 && gen < published_;
}

bool PublishGate::AdmitNewWork(uint64_t gen) const {
  std::shared_lock lock(mu_);
  return published_ == 0 || gen == published_;
}

RuntimeCounters& runtimeCounters() {
  static RuntimeCounters counters;
  return counters;
}

bool RuntimeOwner::RecordMessageSentOnce(uint64_t gen, std::string_view message_id, std::string_view /*source*/) {
  const std::string receipt = "message-sent:" + std::string(message_id);
  std::lock_guard lock(mu_);
  auto& list = receipts_[gen];
  for (const auto& r : list) {
    if (r == receipt) return false;
  }
  list.push_back(receipt);
  return true;
}

std::vector<std::string> RuntimeOwner::Receipts(uint64_t gen) const {
  std::lock_guard lock(mu_);
  auto it = receipts_.find(gen);
  return it == receipts_.end() ? std::vector<std::string>{} : it->second;
}

ResumeDecision RuntimeOwner::DecideResume(uint64_t /*gen*/) const {
  ResumeDecision d;
  d.AllowResume = true;
  d.CleanRollback = true;
  return d;
}

RuntimeOwnerPtr defaultRuntimeOwner() {
  static const RuntimeOwnerPtr owner = std::make_shared<RuntimeOwner>();
  runtimeCounters().DefaultOwnerUses.fetch_add(1);
  return owner;
}

namespace {
const ContextKey<RuntimeOwnerPtr> runtimeOwnerKey{"extension.runtimeOwner"};
}

Context ContextWithRuntimeOwner(const Context& ctx, RuntimeOwnerPtr owner) {
  return WithValue(ctx, runtimeOwnerKey, std::move(owner));
}

RuntimeOwnerPtr RuntimeOwnerFrom(const Context& ctx) {
  const auto* v = ctx.Value(runtimeOwnerKey);
  return v ? *v : nullptr;
}

}  // namespace qm::extension
