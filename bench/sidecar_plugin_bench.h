// A plugin folder in the temporary folder whose runtime is the scripted test
// sidecar (qm_test_sidecar) playing a script, and the client options that
// start it; the folder goes with the object.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "extension_sidecar/client.h"
#include "pluginpkg/package.h"

namespace qm::bench {

struct SidecarPlugin {
  std::filesystem::path root;
  extension::sidecar::ClientOptions options;

  SidecarPlugin(const std::string& name, nlohmann::json script, nlohmann::json runtime) {
    namespace fs = std::filesystem;
    root = fs::temp_directory_path() / ("qm-sidecar-bench-" + std::to_string(::getpid()) + "-" + name);
    fs::create_directories(root / "bin");
    std::error_code ec;
    fs::create_symlink(QM_TEST_SIDECAR, root / "bin" / "sidecar", ec);
    std::ofstream(root / "script.json") << script.dump();
    runtime["command"] = "${QUILLMOT_PLUGIN_ROOT}/bin/sidecar";
    runtime["args"] = {(root / "script.json").string()};
    nlohmann::json manifest = {
        {"apiVersion", "quillmot.dev/plugin/v2"}, {"name", name}, {"version", "1.0.0"}, {"runtime", runtime}};
    std::ofstream(root / "quillmot-plugin.json") << manifest.dump();
    auto parsed = pluginpkg::ParseDir(root.string());
    if (parsed) options.Package = parsed->package;
    options.Installed.Name = name;
    options.Session = {.SessionID = "bench", .WorkspaceRoot = root.string(), .Generation = 1, .Epoch = ""};
  }
  ~SidecarPlugin() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  SidecarPlugin(const SidecarPlugin&) = delete;
  SidecarPlugin& operator=(const SidecarPlugin&) = delete;
};

}  // namespace qm::bench
