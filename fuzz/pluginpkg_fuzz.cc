// Plugin package folders: a manifest in each layout and the Claude side files
// (hook settings, .mcp.json) come from downloads. Reading them never crashes;
// what loads has a valid name, clean relative paths and valid server names,
// and an old native manifest that migrates loads again in its new form.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz.h"
#include "pluginpkg/manifest_internal.h"
#include "pluginpkg/migrate.h"
#include "pluginpkg/package.h"
#include "pluginpkg/state.h"

namespace {

namespace fs = std::filesystem;

const fs::path& scratch() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "qm-pluginpkg-fuzz-XXXXXX").string();
    return fs::path(::mkdtemp(tmpl.data()));
  }();
  return dir;
}

void put(const fs::path& p, std::string_view body) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << body;
}

void checkLoaded(const qm::Result<qm::pluginpkg::ParsedPackage>& r) {
  if (!r) return;
  const qm::pluginpkg::Manifest& m = r->package.Manifest;
  QM_FUZZ_CHECK(qm::pluginpkg::IsValidName(m.Name));
  for (const auto* list : {&m.Skills, &m.Agents, &m.Commands, &m.Prompts, &m.Themes}) {
    for (const std::string& p : *list) QM_FUZZ_CHECK(qm::pluginpkg::cleanPortableRelativePath(p).value_or("") == p);
  }
  for (const auto& [name, s] : m.MCPServers) QM_FUZZ_CHECK(qm::pluginpkg::IsValidName(name));
  const std::string& status = r->package.Compatibility.Status;
  QM_FUZZ_CHECK(status == "full" || status == "partial" || status == "none");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = FuzzText(data, size);
  const fs::path root = scratch();
  fs::remove_all(root / "native");
  fs::remove_all(root / "claude");
  fs::remove_all(root / "codex");
  fs::remove_all(root / "migrated");

  put(root / "native" / "quillmot-plugin.json", text);
  checkLoaded(qm::pluginpkg::ParseDir((root / "native").string()));
  if (auto old = qm::pluginpkg::ParseNativeForMigrate((root / "native").string())) {
    auto doc = qm::pluginpkg::MigrateManifestToV2(old->package);
    QM_FUZZ_CHECK(doc.has_value());
    put(root / "migrated" / "quillmot-plugin.json", *doc);
    auto again = qm::pluginpkg::ParseDir((root / "migrated").string());
    QM_FUZZ_CHECK(again.has_value());
    checkLoaded(again);
  }

  put(root / "claude" / ".claude-plugin" / "plugin.json", R"({"name":"fuzz"})");
  put(root / "claude" / "hooks" / "hooks.json", text);
  put(root / "claude" / ".claude" / "settings.json", text);
  put(root / "claude" / ".mcp.json", text);
  auto claude = qm::pluginpkg::ParseDir((root / "claude").string());
  QM_FUZZ_CHECK(claude.has_value());  // side files never fail the parse
  checkLoaded(claude);

  put(root / "codex" / ".codex-plugin" / "plugin.json", text);
  checkLoaded(qm::pluginpkg::ParseDir((root / "codex").string()));
  return 0;
}
