// A temporary home with plugin packages whose runtime is the scripted test
// sidecar (qm_test_sidecar), addressed through "${QUILLMOT_PLUGIN_ROOT}", and
// readers of what each sidecar recorded.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "extension/protocol/messages.h"
#include "extension_sidecar/client.h"
#include "pluginpkg/installed.h"
#include "pluginpkg/state.h"
#include "testing/temp_dir.h"

namespace qm::extension::sidecar::testfixture {

namespace fs = std::filesystem;
using nlohmann::json;

struct PackageSpec {
  std::string name{};
  json runtime = json::object();  // merged over {"command": ..., "args": [script]}
  json script = json::object();   // the sidecar's script; "record" is filled in
  std::string manifestVersion = "1.0.0";
  std::string installedVersion{};
  json extra = json::object();  // more manifest members (requires, provides)
};

class SidecarHome {
 public:
  SidecarHome() : home_(dir_.Path() / "home") { fs::create_directories(home_); }
  // Packages in a home folder given by the caller (records stay in a folder of their own).
  explicit SidecarHome(fs::path home) : home_(std::move(home)) { fs::create_directories(home_); }

  const fs::path& Home() const { return home_; }
  std::string HomeText() const { return home_.string(); }
  fs::path Root(std::string_view name) const { return home_ / "plugins" / std::string(name); }
  fs::path RecordPath(std::string_view name) const { return dir_.Path() / (std::string(name) + ".record.jsonl"); }

  // Writes the package folder and its installed-state row.
  void Add(const PackageSpec& spec) {
    const fs::path root = Root(spec.name);
    fs::create_directories(root / "bin");
    std::error_code ec;
    fs::remove(root / "bin" / "sidecar", ec);
    fs::create_symlink(QM_TEST_SIDECAR, root / "bin" / "sidecar");
    json script = spec.script;
    script["record"] = RecordPath(spec.name).string();
    WriteScript(spec.name, script);
    json runtime = {{"command", "${QUILLMOT_PLUGIN_ROOT}/bin/sidecar"},
                    {"args", json::array({(root / "script.json").string()})}};
    for (auto& [k, v] : spec.runtime.items()) runtime[k] = v;
    json manifest = {{"apiVersion", "quillmot.dev/plugin/v2"},
                     {"name", spec.name},
                     {"version", spec.manifestVersion},
                     {"runtime", runtime}};
    for (auto& [k, v] : spec.extra.items()) manifest[k] = v;
    qm::testing::WriteFile(root / "quillmot-plugin.json", manifest.dump(2));
    pluginpkg::InstalledPlugin row;
    row.Name = spec.name;
    row.Source = root.string();
    row.Root = "plugins/" + spec.name;
    row.Version = spec.installedVersion;
    row.ManifestKind = "quillmot";
    row.Enabled = true;
    ASSERT_TRUE(pluginpkg::Upsert(HomeText(), row));
  }

  // Rewrites a package's script (a reloaded plugin plays a new one).
  void WriteScript(std::string_view name, json script) {
    script["record"] = RecordPath(name).string();
    qm::testing::WriteFile(Root(name) / "script.json", script.dump(2));
  }

  // The package and its row as the manager would load them.
  pluginpkg::InstalledPackage Load(std::string_view name) const {
    auto loaded = pluginpkg::LoadInstalled(HomeText());
    for (auto& p : loaded.packages) {
      if (p.Installed.Name == name) return p;
    }
    std::string why;
    for (const auto& w : loaded.warnings) why += w + "; ";
    ADD_FAILURE() << "package " << name << " did not load: " << why;
    return {};
  }

  // Every line the sidecar recorded so far.
  std::vector<json> Records(std::string_view name) const {
    std::vector<json> out;
    std::ifstream in(RecordPath(name));
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty()) out.push_back(json::parse(line, nullptr, false));
    }
    return out;
  }

  // The frames with this method that the sidecar received.
  std::vector<json> Received(std::string_view name, std::string_view method) const {
    std::vector<json> out;
    for (const json& r : Records(name)) {
      if (r.contains("frame") && r["frame"].is_object() && r["frame"].value("method", "") == method) {
        out.push_back(r["frame"]);
      }
    }
    return out;
  }

  // Waits (real time) until a record satisfies pred.
  template <class Pred>
  bool WaitRecord(std::string_view name, Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      for (const json& r : Records(name)) {
        if (pred(r)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  qm::testing::TempDir dir_;
  fs::path home_;
};

inline protocol::SessionContext TestSession() {
  return {.SessionID = "s1", .WorkspaceRoot = "/work/space", .Generation = 1, .Epoch = "e1"};
}

// Whether a process with this id still exists and is not a zombie.
inline bool ProcessAlive(int pid) {
  if (pid <= 0) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return false;
  std::string all;
  std::getline(in, all);
  const size_t close = all.rfind(')');
  return close != std::string::npos && close + 2 < all.size() && all[close + 2] != 'Z';
}

inline bool WaitGone(int pid, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (ProcessAlive(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The pid a sidecar recorded at its start.
inline int RecordedPid(const SidecarHome& h, std::string_view name) {
  for (const json& r : h.Records(name)) {
    if (r.contains("pid")) return r["pid"].get<int>();
  }
  return 0;
}

inline json Declaration(json extra = json::object()) {
  json d = {{"protocolVersion", "2"}, {"name", "p"}, {"version", "1.0.0"}, {"stateSchemaVersion", 0}};
  for (auto& [k, v] : extra.items()) d[k] = v;
  return d;
}

inline ClientOptions OptionsFor(const SidecarHome& h, std::string_view name) {
  pluginpkg::InstalledPackage p = h.Load(name);
  ClientOptions o;
  o.Package = p.Package;
  o.Installed = p.Installed;
  o.Session = TestSession();
  return o;
}

// "guard": blocks bash at "tool.before" ("no shell here"), appends a line to
// the system prompt as the owner of "system_prompt", offers the action
// "open" and, as soon as it runs, asks a field-less "confirm" (request 77).
inline PackageSpec GuardPackage() {
  return {.name = "guard",
          .runtime = {{"intercepts", {"tool.before"}}, {"replaces", {"system_prompt"}}, {"capabilities", {"ui"}}},
          .script = {{"declaration",
                      {{"protocolVersion", "2"},
                       {"name", "guard"},
                       {"version", "1.0.0"},
                       {"stateSchemaVersion", 0},
                       {"uiActions", {{{"actionId", "open"}, {"label", "Open"}}}}}},
                     {"intercepts",
                      {{"system_prompt.build", {{"append", {{"field", "prompt"}, {"text", "\nGuarded: no shell."}}}}},
                       {"tool.before", {{"result", {{"decision", "block"}, {"reason", "no shell here"}}}}}}},
                     {"answers", {{"extension/ui/action", {{"accepted", true}, {"message", "guard opened"}}}}},
                     {"after",
                      {{{"send",
                         {{"id", 77},
                          {"method", "host/ui/request"},
                          {"params",
                           {{"surfaceId", "confirm-1"},
                            {"sessionId", "$sessionId"},
                            {"generation", "$generation"},
                            {"kind", "confirm"},
                            {"payload", {{"title", "Guard"}, {"message", "Let the guard watch?"}, {"fields", json::array()}}}}}}}}}}}};
}

// The answer the sidecar recorded for its request with this id; null before it came.
inline json AnswerTo(const SidecarHome& h, std::string_view name, int id) {
  for (const json& r : h.Records(name)) {
    if (r.contains("answer") && r["answer"].value("id", -1) == id) return r["answer"];
  }
  return json();
}

}  // namespace qm::extension::sidecar::testfixture
