/*
 * Finds the stored runs of one parent session by scanning the "subagents" directory and reading
 * the owner out of each meta file, as the file names do not carry it. Deletion and the lister for
 * the session store both rest on that scan, so a run it skips is neither deleted nor listed.
 */
#include "agent/subagent/subagent_files.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "fileutil/encoding/encoding.h"
#include "fileutil/osfile.h"
#include "json/decode.h"
#include "json/encode.h"
#include "store/paths.h"
#include "text/strings.h"

namespace qm::agent {

namespace fs = std::filesystem;
namespace osfile = fileutil::osfile;

namespace {

// 8 * 1048576 = 8388608 bytes, the bound given to each meta read.
constexpr size_t kMaxSubagentMetaBytes = 8u << 20;

}  // namespace

// A ref becomes part of a file name, so dots and path separators are refused: "sa_a-1" passes,
// "sa_../x" does not.
bool acceptableSubagentRef(std::string_view ref) {
  if (!ref.starts_with("sa_")) return false;
  return std::all_of(ref.begin(), ref.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

Result<std::vector<SubagentArtifact>> ListSubagentsByParent(std::string_view folder_in, std::string_view parent_in) {
  std::vector<SubagentArtifact> out;
  const std::string folder = text::Trimmed(folder_in);
  const std::string parent = text::Trimmed(parent_in);
  // A blank folder or parent gives an empty list, not an error, and so does a missing directory
  // below.
  if (folder.empty() || parent.empty()) return out;
  const fs::path dir = fs::path(folder) / "subagents";
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return Failf("open {}: {}", dir.string(), ec.message());
  }
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    if (it->symlink_status(sec).type() == fs::file_type::directory) continue;
    names.push_back(it->path().filename().string());
  }
  // Directory order is unspecified; sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (!name.ends_with(kSubagentMetaSuffix)) continue;
    const std::string ref = name.substr(0, name.size() - kSubagentMetaSuffix.size());
    if (!acceptableSubagentRef(ref)) continue;
    const std::string meta_path = (dir / name).string();
    // A failed read ends the whole listing, while unusable content only skips that one file.
    QM_ASSIGN_OR_RETURN(std::string raw, osfile::ReadFileLimited(meta_path, kMaxSubagentMetaBytes));
    const std::string text = fileutil::encoding::DecodeToUTF8(raw);
    // Checked before decoding, so that too deeply nested text never reaches the decoder.
    if (!json::NestingWithin(text, 256)) continue;
    auto doc = json::Decode(text);
    if (!doc || !doc->is_object()) continue;
    std::string owner;
    if (auto p = doc->find("parentSession"); p != doc->end() && p->is_string()) owner = p->get<std::string>();
    // A missing or non-string parentSession leaves owner empty, which cannot match since parent is
    // not empty here.
    if (text::TrimSpace(owner) != parent) continue;
    out.push_back({ref, (dir / (ref + ".jsonl")).string(), meta_path, text::Trimmed(owner)});
  }
  return out;
}

Result<> DeleteSubagentsByParent(std::string_view folder, std::string_view parent) {
  QM_ASSIGN_OR_RETURN(std::vector<SubagentArtifact> runs, ListSubagentsByParent(folder, parent));
  for (const auto& run : runs) {
    std::vector<std::string> files{run.SessionPath, run.MetaPath};
    for (auto& f : store::SessionSidecarFiles(run.SessionPath)) files.push_back(std::move(f));
    for (const auto& f : files) {
      if (f.empty()) continue;
      auto r = osfile::Remove(f);
      // A file already gone counts as removed. Any other failure stops at once and leaves the
      // remaining runs untouched.
      if (!r && !osfile::IsNotExist(r.error())) return r;
    }
  }
  return Ok();
}

store::SubagentLister StoreSubagentLister() {
  return [](std::string_view folder, std::string_view parent) -> Result<std::vector<store::SubagentFiles>> {
    QM_ASSIGN_OR_RETURN(std::vector<SubagentArtifact> runs, ListSubagentsByParent(folder, parent));
    std::vector<store::SubagentFiles> out;
    for (auto& r : runs) out.push_back({std::move(r.Ref), std::move(r.SessionPath), std::move(r.MetaPath)});
    return out;
  };
}

}  // namespace qm::agent
