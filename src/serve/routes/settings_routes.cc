// The pane's session settings: preset, model, effort and tool approval mode,
// the defaults two of them save, and "GET /status".
#include <filesystem>

#include "base/ascii.h"
#include "billing/balance.h"
#include "billing/quote.h"
#include "config/catalog/catalog_capability.h"
#include "config/edit/edit_shell.h"
#include "config/edit/mutate.h"
#include "config/edit_load.h"
#include "config/edit_lock.h"
#include "config/load.h"
#include "config/model_selection.h"
#include "config/render/write.h"
#include "config/well_known.h"
#include "control/approvals/approval_manager.h"
#include "control/session_api.h"
#include "json/writer.h"
#include "log/log.h"
#include "serve/http/reply.h"
#include "serve/routes/server.h"
#include "serve/routes/session_routes.h"

namespace qm::serve {

namespace {

// None for anything but a JSON object, a bare null included, which cappedObjectBody would take as
// {}. No size limit is applied here.
std::optional<nlohmann::json> objectBody(const Request& r) {
  auto body = decodeLenient(r.Body);
  if (!body || !body->is_object()) return std::nullopt;
  return *body;
}

// A member of another type reads like an absent one: {"ref": 5} gives "", which the model route
// then answers as a missing ref.
std::string textField(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A change that also becomes the default unless the body says
// "default": false (the page's session pickers change the session only).
bool savesDefault(const nlohmann::json& body) {
  // Only a real boolean false turns saving off. An absent key, a null or the text "false" all
  // count as yes.
  auto it = body.find("default");
  return it == body.end() || !it->is_boolean() || it->get<bool>();
}

// One default written on the user's explicit request: in place, under the
// edit lock, its failure answered rather than logged.
Result<> writeUserDefault(const std::function<Result<>(config::Config&)>& set) {
  // Unlike persistUserSetting, having no user file is an error here, since saving is all the
  // caller asked for.
  const std::string path = config::userConfigPath();
  if (ascii::TrimSpace(path).empty()) return Fail(Errorf("no user configuration file"));
  if (auto writable = config::CheckUserConfigWritable(); !writable) return writable;
  const config::EditRelease release = config::LockUserConfigEdits();
  config::Config cfg = config::loadForEdit(path, false);
  // SaveTo runs only when the setter accepted the change, so a refused value leaves the file as it
  // was. done carries whichever error came first, and the lock is released on both outcomes.
  Result<> done = set(cfg);
  if (done) done = config::SaveTo(cfg, path);
  release();
  return done;
}

// Under the user file's edit lock. The answer stays the route's, but a
// save that fails is logged and told to the pane as a warning notice, so a
// setting that will not survive the next start never looks saved.
Result<> persistUserSetting(const std::function<Result<>(config::Config&)>& set, std::string_view what,
                            const log::Attr& subject, event::Sink& pane) {
  // With no user file there is nothing to keep, and the change to the session still counts as a
  // success.
  const std::string path = config::userConfigPath();
  if (ascii::TrimSpace(path).empty()) return Ok();
  // Loading, changing and saving all happen under one lock, so an edit made by another holder of
  // it is not overwritten with older contents. Each return below this point calls release() first;
  // a new one must do the same.
  const config::EditRelease release = config::LockUserConfigEdits();
  config::Config cfg = config::loadForEdit(path, false);
  // A value the setter refuses is logged and nothing is written, yet the result is Ok: "dontAsk"
  // passes here, as a mode a session may have but the file does not keep.
  if (auto ok = set(cfg); !ok) {
    log::Warn(fmt::format("serve: persist {}", what), {subject, {"err", ok.error()}});
    release();
    return Ok();
  }
  // A failed write is reported three ways: the log, a notice in the pane, and the returned error,
  // which the routes turn into a 500.
  if (auto saved = config::SaveTo(cfg, path); !saved) {
    log::Warn(fmt::format("serve: save {}", what), {subject, {"path", path}, {"err", saved.error()}});
    event::Event e;
    e.Kind = event::Kind::kNotice;
    e.Level = event::Level::kWarn;
    e.Code = "settings.save_failed";
    e.Text = fmt::format("The {} was not saved to {}: {}", what, path, saved.error().Message());
    pane.Emit(std::move(e));
    release();
    return saved;
  }
  release();
  return Ok();
}

// The keys repeat the struct's member names, capitals included, unlike the lower-case keys of the
// status body around them.
nlohmann::ordered_json usageJSON(const provider::Usage& u) {
  return {{"PromptTokens", u.PromptTokens},
          {"CompletionTokens", u.CompletionTokens},
          {"TotalTokens", u.TotalTokens},
          {"CacheHitTokens", u.CacheHitTokens},
          {"CacheMissTokens", u.CacheMissTokens},
          {"CacheWriteTokens", u.CacheWriteTokens},
          {"CacheWriteBilledTokens", u.CacheWriteBilledTokens},
          {"ReasoningTokens", u.ReasoningTokens},
          {"FinishReason", u.FinishReason},
          {"Estimated", u.Estimated},
          {"RequestCount", u.RequestCount},
          {"ServerToolRequests", u.ServerToolRequests},
          {"ContextPromptTokens", u.ContextPromptTokens},
          {"ContextCompletionTokens", u.ContextCompletionTokens},
          {"ContextReasoningTokens", u.ContextReasoningTokens},
          {"ContextCacheHitTokens", u.ContextCacheHitTokens},
          {"ContextCacheMissTokens", u.ContextCacheMissTokens}};
}

// Billing writes through its own JSON writer, so its text is parsed back to nest it in the status
// body. A writer that fails gives null; the parse is told not to throw.
nlohmann::ordered_json quoteJSON(const billing::CostQuote& q) {
  json::Writer w;
  billing::WriteJSON(w, q);
  auto text = std::move(w).Finish();
  if (!text) return nullptr;
  return nlohmann::ordered_json::parse(*text, nullptr, false);
}

// The size and time of the user and project configuration files: a write of
// either (an atomic replace included) changes it.
std::string configFilesStamp(const std::string& workspace) {
  // One part per file, in a fixed order: a user file of 120 bytes with no project file gives
  // "120:<time>;-;". Creating or deleting a file therefore changes the stamp as well.
  std::string out;
  for (const std::string& p : {config::userConfigLoadPath(), workspace + "/quillmot.toml"}) {
    // The error_code overloads keep a missing file from throwing.
    std::error_code ec, sec;
    const auto time = std::filesystem::last_write_time(p, ec);
    const auto size = std::filesystem::file_size(p, sec);
    if (ec || sec) {
      out += "-;";
      continue;
    }
    out += fmt::format("{}:{};", size, time.time_since_epoch().count());
  }
  return out;
}

}  // namespace

// The name is trimmed and lower-cased before the check, so " Balanced " is accepted. An unknown
// name is refused before the controller is touched.
void Server::preset(ResponseWriter& w, const Request& r) {
  auto body = objectBody(r);
  if (!body) return refuse(w, 400, "request.bad_body", "the request body could not be read");
  std::string p = ascii::ToLower(ascii::TrimSpace(textField(*body, "preset")));
  if (p != "balanced" && p != "vedidadu") return refuse(w, 400, "settings.unknown_preset", "no such preset");
  ctl()->AgentSettings().SetAgentPreset(p);
  w.WriteHeader(204);
}

void Server::model(ResponseWriter& w, const Request& r) {
  auto body = objectBody(r);
  std::string ref = body ? std::string(ascii::TrimSpace(textField(*body, "ref"))) : std::string();
  // An unreadable body and a missing ref get the same answer. Past this line body is known to hold
  // an object, which the dereference below relies on.
  if (ref.empty()) return refuseMissing(w, "ref");
  const bool keep = savesDefault(*body);
  // The choice is kept in the user file: one that cannot be written is told
  // as such before the pane changes.
  if (keep) {
    if (auto writable = config::CheckUserConfigWritable(); !writable) return writeErr(w, 500, writable.error());
  }
  // The pane switches first and the file follows, so a ref that cannot be switched to never
  // becomes the default.
  if (Error err = switchModel(r.Ctx, ref)) return writeErr(w, 500, err);
  if (!keep) return w.WriteHeader(204);
  // The setter gets an empty list of known refs here, where the defaults route passes the provider
  // catalogue.
  auto saved = persistUserSetting([&ref](config::Config& cfg) { return config::SetDefaultModel(cfg, ref, {}); },
                                  "default model", {"ref", ref}, *bc_);
  // Done before the result is looked at, so it runs after a failed save too. A 500 from the line
  // below means the default was not saved; the pane is already on the new model.
  restampConfig();
  if (!saved) return writeErr(w, 500, saved.error());
  w.WriteHeader(204);
}

// A "default" key in the body is not looked at here, unlike in the model and approval mode routes.
void Server::effort(ResponseWriter& w, const Request& r) {
  auto body = objectBody(r);
  std::string level = body ? std::string(ascii::TrimSpace(textField(*body, "effort"))) : std::string();
  if (level.empty()) return refuseMissing(w, "effort");
  if (Error err = switchEffort(r.Ctx, level)) return writeErr(w, 500, err);
  w.WriteHeader(204);
}

void Server::toolApprovalMode(ResponseWriter& w, const Request& r) {
  auto body = objectBody(r);
  if (!body) return refuse(w, 400, "request.bad_body", "the request body could not be read");
  auto mode = control::ParseToolApprovalMode(textField(*body, "mode"));
  // Parsed before anything changes, so a bad mode leaves the session, the shared stance and the
  // file alone.
  if (!mode) return badValue(w, "mode", {"ask", "auto", "dontAsk", "yolo"});
  if (!savesDefault(*body)) {
    // This session only: neither the shared stance nor the saved default.
    SetToolApprovalMode(*mode);
    return w.WriteHeader(204);
  }
  // Kept in the user file: one that cannot be written is told before the pane changes.
  if (auto writable = config::CheckUserConfigWritable(); !writable) return writeErr(w, 500, writable.error());
  // The mode is already in force when this answers 500: only the saving failed.
  if (auto saved = applyApprovalMode(*mode); !saved) return writeErr(w, 500, saved.error());
  w.WriteHeader(204);
}

// "POST /defaults" {"model"?, "toolApprovalMode"?}: the user's explicit
// "make this the default", written to the user file line by line.
void Server::defaults(ResponseWriter& w, const Request& r) {
  auto body = objectBody(r);
  if (!body) return refuse(w, 400, "request.bad_body", "the request body could not be read");
  std::string ref(ascii::TrimSpace(textField(*body, "model")));
  std::string mode;
  // Presence is tested apart from the value: an absent key means "leave the mode alone", while a
  // key of another type goes to the parser as "" and is not silently skipped.
  if (body->contains("toolApprovalMode")) {
    auto m = control::ParseToolApprovalMode(textField(*body, "toolApprovalMode"));
    // "dontAsk" is no default the configuration keeps.
    if (!m || *m == "dontAsk") return badValue(w, "toolApprovalMode", {"ask", "auto", "yolo"});
    mode = *m;
  }
  // At least one of the two is needed; the answer names "model" when both are absent.
  if (ref.empty() && mode.empty()) return refuseMissing(w, "model");
  if (!ref.empty()) {
    std::vector<std::string> refs;
    // The refs the running controller's providers offer, handed to SetDefaultModel along with the
    // chosen one.
    for (const provider::Descriptor& d : ctl()->ExtensionAdmin().ProviderCatalog()) refs.push_back(d.Ref);
    if (auto ok = writeUserDefault([&](config::Config& cfg) { return config::SetDefaultModel(cfg, ref, refs); }); !ok) {
      return writeErr(w, 500, ok.error());
    }
  }
  if (!mode.empty()) {
    // A second round of lock, load and save. It reads the file again, so it builds on the model
    // default just written above.
    if (auto ok =
            writeUserDefault([&](config::Config& cfg) { return config::SetDesktopDefaultToolApprovalMode(cfg, mode); });
        !ok) {
      return writeErr(w, 500, ok.error());
    }
  }
  // Reached only when each requested default was written. The pane's own model and mode are not
  // changed by this route.
  restampConfig();
  w.WriteHeader(204);
}

// The session changes first, then the stance, then the file, so a failed save leaves the mode
// working until the next start. The caller decides how to answer that failure.
Result<> Server::applyApprovalMode(std::string_view mode) {
  SetToolApprovalMode(mode);
  // The shared stance is optional; without one only the session and the file are updated.
  if (stance_) stance_->set(mode);
  const std::string m(mode);
  // "dontAsk" is no default the configuration keeps: only the refusal is logged.
  Result<> saved =
      persistUserSetting([&m](config::Config& cfg) { return config::SetDesktopDefaultToolApprovalMode(cfg, m); },
                         "approval mode", {"mode", m}, *bc_);
  // Runs whether or not the save worked, as in the model route.
  restampConfig();
  return saved;
}

namespace {

// The "on" of a switch's body: false when absent; none when unreadable.
std::optional<bool> switchBody(const Request& r) {
  // {} and {"on": 1} both give false, as only a boolean is read. None is kept for a body that is
  // not an object, which the two switch routes answer with 400.
  auto body = objectBody(r);
  if (!body) return std::nullopt;
  bool on = false;
  if (auto it = body->find("on"); it != body->end() && it->is_boolean()) on = it->get<bool>();
  return on;
}

}  // namespace

// Off sets "ask" whatever the mode was before, so a session in "auto" does not return to it. The
// approvals are set directly and not through applyApprovalMode, so neither the shared stance nor
// the user file changes.
void Server::autoApproveTools(ResponseWriter& w, const Request& r) {
  auto on = switchBody(r);
  if (!on) return refuse(w, 400, "request.bad_body", "the request body could not be read");
  (void)ctl()->Approvals().SetToolApprovalMode(*on ? "yolo" : "ask");
  w.WriteHeader(204);
}

// GET /status likewise reports both switches from the one mode.
void Server::bypass(ResponseWriter& w, const Request& r) {
  auto on = switchBody(r);
  if (!on) return refuse(w, 400, "request.bad_body", "the request body could not be read");
  // The same switch as auto-approving tools.
  (void)ctl()->Approvals().SetToolApprovalMode(*on ? "yolo" : "ask");
  w.WriteHeader(204);
}

// Remembers what the configuration says about the current model, so that repeated GET /status
// calls need not load it each time. The key is the controller, its model ref and the stamp of both
// files; a change in one of them loads again.
Server::statusModel Server::currentStatusModel(const control::SessionAPIPtr& c) {
  statusModel want;
  want.controller = c;
  want.ref = currentModelRef(*c);
  // Taken before the load: if a file changes while it is being read, the entry is kept under the
  // older stamp and the next call loads again.
  want.files = configFilesStamp(c->Queries().WorkspaceRoot());
  {
    // Held for the comparison only. Loading runs without the lock, so two requests may both load,
    // and the later one to finish is kept.
    std::lock_guard lock(statusMu_);
    const auto& was = statusModel_ ? statusModel_->controller : std::weak_ptr<control::SessionAPI>();
    // Neither ordered before the other means the same owner, without locking the weak pointers.
    // The expired test rejects the empty pointer used when nothing is remembered yet.
    const bool same = !was.owner_before(want.controller) && !want.controller.owner_before(was) && !was.expired();
    if (statusModel_ && same && statusModel_->ref == want.ref && statusModel_->files == want.files) {
      return *statusModel_;
    }
  }
  // A failed load or an unknown ref leaves resolved false. That outcome is remembered too, so it
  // is not retried until the key changes.
  if (auto cfg = config::Load()) {
    if (auto entry = config::ResolveModel(*cfg, want.ref)) {
      want.resolved = true;
      want.effort = entry->Effort;
      want.modelRef = entry->Name + "/" + entry->Model;
      want.vision = config::EffectiveVision(&*entry);
      want.visionDeclared = config::VisionDeclared(&*entry);
    }
  }
  std::lock_guard lock(statusMu_);
  statusModel_ = want;
  return want;
}

// The wallet balance of the pane's provider for GET /status; a failed
// fetch only leaves it out.
std::optional<nlohmann::ordered_json> Server::balanceStatus(const Context& ctx, control::SessionAPI& c) {
  auto fetched = c.Queries().Balance(ctx);
  if (!fetched) {
    log::Warn("serve: balance fetch failed", {{"err", fetched.error()}});
    return std::nullopt;
  }
  // A fetch that worked but brought no balance is left out without a log line.
  if (!*fetched) return std::nullopt;
  const billing::Balance& b = **fetched;
  // The wallet's own currency is used only when the configuration loads and names none in either
  // place, so a user's choice is not overridden. It is set before "display" is built below, which
  // reads it back.
  if (auto cfg = config::Load(); cfg && cfg->Billing.DisplayCurrency.empty() && cfg->Desktop.Currency.empty()) {
    bc_->SetDisplayCurrency(b.PrimaryCurrency());
  }
  auto infos = nlohmann::ordered_json::array();
  for (const billing::Info& i : b.Infos) {
    infos.push_back({{"Currency", i.Currency},
                     {"TotalBalance", i.TotalBalance},
                     {"GrantedBalance", i.GrantedBalance},
                     {"ToppedUpBalance", i.ToppedUpBalance}});
  }
  return nlohmann::ordered_json{
      {"display", b.DisplayForCurrency(bc_->DisplayCurrency())}, {"available", b.Available}, {"infos", infos}};
}

// Builds one snapshot from the controller, the pane's billing totals and the configuration. Keys
// without a value to show, such as balance, lastUsage or jobs, are left out and not sent as null.
void Server::status(ResponseWriter& w, const Request& r) {
  auto c = ctl();
  auto host = c;
  // std::map: the keys come out sorted.
  std::map<std::string, nlohmann::ordered_json> out;
  int64_t used = 0, window = 0, hit = 0, miss = 0;
  std::string mode, preset;
  std::shared_ptr<const provider::Usage> last;
  if (host) {
    std::tie(used, window) = host->Queries().ContextSnapshot();
    std::tie(hit, miss) = host->Queries().SessionCache();
    mode = host->Approvals().ToolApprovalMode();
    preset = host->AgentSettings().AgentPreset();
    last = host->Queries().LastUsage();
  }
  out["used"] = used;
  out["window"] = window;
  out["cacheHit"] = hit;
  out["cacheMiss"] = miss;
  out["label"] = c->Queries().Label();
  out["running"] = c->Turns().Running();
  out["plan"] = c->Approvals().PlanMode();
  // Both flags follow from the mode: "yolo" sets them, while "auto" leaves them false and shows
  // only in toolApprovalMode.
  out["autoApproveTools"] = mode == "yolo";
  out["bypass"] = mode == "yolo";
  out["toolApprovalMode"] = mode;
  out["preset"] = preset;
  out["goal"] = c->Goals().Goal();
  out["goalStatus"] = c->Goals().GoalStatus();
  out["grants"] = grantsStatus();
  out["cwd"] = c->SessionDir();
  out["workspaceRoot"] = c->Queries().WorkspaceRoot();
  out["sessionPath"] = c->SessionPath();
  if (last) out["lastUsage"] = usageJSON(*last);
  // Comes before the cost quote below, as this call may set the display currency on bc_.
  if (auto balance = balanceStatus(r.Ctx, *c)) out["balance"] = std::move(*balance);
  // For an unresolved model the four keys are absent, so a client can tell "unknown" from "no
  // vision".
  if (const statusModel m = currentStatusModel(c); m.resolved) {
    out["effort"] = m.effort;
    out["modelRef"] = m.modelRef;
    out["vision"] = m.vision;
    out["visionDeclared"] = m.visionDeclared;
  }
  if (auto warnings = loadWarnings(); !warnings.empty()) out["loadWarnings"] = std::move(warnings);
  out["sessionCostQuote"] = quoteJSON(bc_->SessionCostQuote());
  const auto [tokensIn, tokensOut] = bc_->SessionTokens();
  out["sessionTokens"] = {{"input", tokensIn}, {"output", tokensOut}};
  auto jobs = c->Queries().Jobs();
  if (!jobs.empty()) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& j : jobs) {
      // Each job arrives as JSON text and is parsed so that it nests as an object and not as a
      // quoted string.
      list.push_back(nlohmann::ordered_json::parse(jobs::ToJSON(j), nullptr, false));
    }
    out["jobs"] = std::move(list);
  }
  // ordered_json keeps the order of insertion, so copying from the sorted map fixes the key order
  // of the answer.
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  for (auto& [k, v] : out) body[k] = std::move(v);
  writeJSON(w, body);
}

}  // namespace qm::serve
