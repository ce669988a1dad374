/*
 * Queues guidance for a running turn and turns whatever was left unapplied into a visible record.
 * The Agent entry points wrap their arguments in a steerEntry for admit, which refuses it unless
 * the inbox is open; take hands entries back in order of arrival. One mutex guards the queue and
 * both flags, so a check and the change that depends on it form one step. flushSteerQueue closes
 * the inbox first, then reports each leftover through the session and a warning event.
 */
#include "agent/steer.h"

#include <fmt/format.h>

#include "agent/agent.h"
#include "agent/steer_text.h"

namespace qm::agent {

void steerInbox::open() {
  std::lock_guard lock(mu_);
  running_ = true;
  drainedQueue_ = false;
}

bool steerInbox::admit(steerEntry entry) {
  std::lock_guard lock(mu_);
  if (!running_) return false;
  queue_.push_back(std::move(entry));
  drainedQueue_ = false;
  return true;
}

std::optional<steerEntry> steerInbox::take() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return std::nullopt;
  steerEntry e = std::move(queue_.front());
  queue_.erase(queue_.begin());
  drainedQueue_ = queue_.empty();
  return e;
}

// An empty id matches nothing, because direct steers and host notices all carry an empty itemID.
bool steerInbox::remove(std::string_view item_id) {
  if (item_id.empty()) return false;
  std::lock_guard lock(mu_);
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (it->itemID == item_id) {
      queue_.erase(it);
      return true;
    }
  }
  return false;
}

bool steerInbox::drained() {
  std::lock_guard lock(mu_);
  return drainedQueue_;
}

// Tests and stops under one lock: an admit either gets in first and keeps the inbox open, or comes
// later and is refused, so no entry is stranded.
bool steerInbox::closeIfIdle() {
  std::lock_guard lock(mu_);
  if (!queue_.empty()) return false;
  running_ = false;
  return true;
}

std::vector<steerEntry> steerInbox::close() {
  std::lock_guard lock(mu_);
  std::vector<steerEntry> out = std::exchange(queue_, {});
  if (!out.empty()) drainedQueue_ = true;
  running_ = false;
  return out;
}

bool Agent::Steer(std::string text) {
  return steer_.admit(steerEntry{.itemID = "", .load = nullptr, .text = std::move(text), .host = false});
}

bool Agent::SteerHostNotice(std::string text) {
  return steer_.admit(steerEntry{.itemID = "", .load = nullptr, .text = std::move(text), .host = true});
}

bool Agent::SteerItem(std::string item_id, std::function<Result<std::string>()> loader) {
  return steer_.admit(steerEntry{.itemID = std::move(item_id), .load = std::move(loader), .text = "", .host = false});
}

void Agent::RecordUnappliedSteer(std::string_view text, const std::vector<std::string>& item_ids) {
  SessionPtr s = Session();
  if (!s) return;
  provider::Message m;
  m.Role = "tool";
  m.ToolCallID = std::string(kLocalOnlyToolName);
  m.Name = std::string(kLocalOnlyToolName);
  m.LocalOnly = true;
  m.Content = withTurnPreferences(std::string(kUserSteerWrapper) + "\n" + std::string(text));
  s->Add(std::move(m));
  event::Event e;
  e.Kind = event::Kind::kNotice;
  e.Level = event::Level::kWarn;
  e.Code = "unapplied_steer";
  e.Text =
      "Guidance was not applied because the turn ended before it could be processed. Send it again if it is "
      "still needed:\n" +
      std::string(text);
  if (!item_ids.empty()) e.ItemID = item_ids.front();
  emitEvent(std::move(e));
}

void Agent::flushSteerQueue() {
  // close has released the lock before the loaders run, so a slow load blocks no other inbox call.
  // A failed load falls back to entry.text, which is empty for SteerItem entries.
  for (auto& entry : steer_.close()) {
    std::string text = entry.text;
    if (entry.load) {
      auto loaded = entry.load();
      if (loaded) text = *loaded;
    }
    RecordUnappliedSteer(text, entry.itemID.empty() ? std::vector<std::string>{} : std::vector{entry.itemID});
  }
}

}  // namespace qm::agent
