// What the session, model, settings and trajectory routes of a pane share:
// the wire log, the model list's entries and routes, the history form and
// the removal of a session's files.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "config/config.h"
#include "control/session_api.h"
#include "provider/message.h"

namespace qm::serve {

// ---- wire log ----

inline constexpr int64_t kWireLogCap = 8 * 1024 * 1024;

// The session path without a final ".jsonl" (exactly that, lower case) and
// with ".wire.jsonl"; "" for "".
std::string wireLogPath(std::string_view session_path);
// Whether frames of that wire kind go to the log (18 kinds).
bool loggedWireKind(std::string_view kind);

class wireLog {
 public:
  // Appends the frame's JSON and a line feed when its kind is logged; silent on failure.
  void write(const std::string& path, std::string_view data);
  // The logged lines, blank ones dropped; nullopt when the file cannot be read.
  std::optional<std::vector<std::string>> read(const std::string& path);
  // Once the pane's session folder moves from one folder to another, a line
  // for a path below from goes to the same place below to: the copy the
  // session goes on in, never the folder being left.
  void redirect(std::string from, std::string to);

 private:
  std::mutex mu_;
  std::string from_, to_;  // guarded by mu_
};

// ---- history ----

nlohmann::ordered_json historyMessages(const std::vector<provider::Message>& messages);

// ---- model list ----

struct modelPrice {
  double input = 0, output = 0, cacheHit = 0;
  std::string currency;
};

struct modelEntry {
  std::string ref, provider, model, kind;
  bool active = false, isDefault = false;
  std::string vendor, keyEnv;
  bool preset = false, vision = false;
  std::vector<std::string> efforts;
  std::string effort;
  int64_t contextWindow = 0;
  std::optional<modelPrice> price;
};
nlohmann::ordered_json modelEntryJSON(const modelEntry& e);

struct modelRoute {
  std::string key;  // base URL lower-cased without a trailing "/", a zero byte, the model
  bool solo = false;
};
modelRoute modelRouteFor(const config::ProviderEntry& p, std::string_view model, size_t chat_models);

// Keeps one entry per route key (the active, else the default, else a solo
// one, else the first); entries without a route stay.
std::vector<modelEntry> collapseModelRoutes(std::vector<modelEntry> entries, const std::vector<modelRoute>& routes);

// Fills vendor, keyEnv and preset from the entry, and, when "provider/model"
// resolves to that provider and model, the resolved capabilities.
void capabilitiesFor(const config::Config& cfg, const config::ProviderEntry& entry, std::string_view model,
                     modelEntry& out);

// ModelRef trimmed, else Label trimmed.
std::string currentModelRef(control::SessionAPI& c);

// A running turn, a waiting prompt or a background job.
bool controllerHasActiveRuntimeWork(const control::SessionAPIPtr& c);

// ---- session files ----

// Marks the clean-up, removes the transcript, its companions, its
// sub-agents and its job folder; a partial removal leaves the marker for
// the store's start-up clean-up and still succeeds.
Error removeSessionFiles(std::string_view dir, std::string_view target);

}  // namespace qm::serve
