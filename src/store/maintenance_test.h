// Fixtures for the tests of the folder maintenance: recovery branches as a
// save leaves them, ages set on real files, and a sub-agent listing that
// reads "subagents/<ref>.meta.json" files naming their parent.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/identity.h"
#include "store/maintenance_internal.h"
#include "store/meta.h"
#include "store/session.h"
#include "store/subagents.h"
#include "testing/temp_dir.h"
#include "text/strings.h"

namespace qm::store::testfix {

inline std::string Join(const std::filesystem::path& dir, std::string_view name) { return (dir / name).string(); }

// A saved session at path.
inline void SaveSession(const std::string& path, const std::vector<provider::Message>& msgs) {
  Session s(msgs);
  auto r = s.Save(path);
  ASSERT_TRUE(r) << r.error().Message();
}

// A recovery branch as the save of a recovery leaves it, last updated at updated.
inline void MakeBranch(const std::string& path, const std::vector<provider::Message>& msgs, std::string parent_id,
                       Time updated) {
  SaveSession(path, msgs);
  auto m = LoadBranchMeta(path);
  ASSERT_TRUE(m) << m.error().Message();
  BranchMeta meta = m->meta;
  meta.Recovered = true;
  meta.RecoveryDigest = *ContentDigestForMessages(msgs);
  meta.ParentID = std::move(parent_id);
  meta.UpdatedAt = updated;
  auto r = SaveBranchMetaPreserveUpdated(path, meta);
  ASSERT_TRUE(r) << r.error().Message();
}

inline void SetAge(const std::string& path, Duration age) { ASSERT_TRUE(setModTime(path, DefaultClock().Now() - age)); }

// Reads "<folder>/subagents/<ref>.meta.json" whose whole content is the parent stem.
inline SubagentLister FileSubagentLister() {
  return [](std::string_view folder, std::string_view parent) -> Result<std::vector<SubagentFiles>> {
    std::vector<SubagentFiles> out;
    const std::filesystem::path dir = std::filesystem::path(folder) / "subagents";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      const std::string name = e.path().filename().string();
      if (!name.ends_with(".meta.json")) continue;
      if (text::TrimSpace(testing::ReadFile(e.path())) != parent) continue;
      const std::string ref = name.substr(0, name.size() - 10);
      out.push_back({ref, (dir / (ref + ".jsonl")).string(), e.path().string()});
    }
    return out;
  };
}

class ScopedSubagentLister {
 public:
  explicit ScopedSubagentLister(SubagentLister l) { SetSubagentLister(std::move(l)); }
  ~ScopedSubagentLister() { SetSubagentLister(nullptr); }
};

}  // namespace qm::store::testfix
