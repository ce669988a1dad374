// The side bar's tree of the hub: every workspace a local pane runs in or the
// user remembered, the sessions stored for each (recovery copies of one
// conversation folded under one entry, covered copies hidden), and which pane
// has a session open; with the routes that add and forget workspaces and
// delete and rename stored sessions.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "store/listing.h"

namespace qm::serve {

// The most top-level sessions one workspace lists.
inline constexpr size_t kMostTreeSessions = 50;

struct rootRef {
  std::string dir;
  bool remembered = false;
};

struct treeSession {
  std::string path;
  std::string name;
  std::string title;
  int64_t turns = 0;
  std::string runtimeId;
  std::vector<treeSession> copies;  // each with only path, name and turns
};
nlohmann::ordered_json treeSessionJSON(const treeSession& s);

// The title cache file of a session folder (".session-titles.json"), as the
// tree reads it: read again whenever the file changes, never written.
class treeTitleCache {
 public:
  explicit treeTitleCache(std::string dir) : dir_(std::move(dir)) {}
  // The cached title when valid for this source (or, for an entry without a
  // source hash, for this content time in Unix nanoseconds); else empty.
  std::string get(const std::string& name, std::string_view source, const std::function<int64_t()>& mod);

 private:
  struct entry {
    std::string title;
    int64_t mod = 0;
    std::string sourceHash;
  };
  void loadLocked();

  std::mutex mu_;
  std::string dir_;
  bool loaded_ = false;
  int64_t stamp_ = 0;  // the file's time when read
  std::map<std::string, entry, std::less<>> entries_;
};

// A user text without a leading pasted-text label, trimmed.
std::string treeTitleSource(std::string_view text);
// The source when it has at most 50 characters, else 47 of them and "...".
std::string treePreviewTitle(std::string_view text);

// The id of the conversation a recovery copy descends from.
std::string recoveryLineageRoot(const std::map<std::string, const store::SessionInfo*, std::less<>>& branches,
                                const store::SessionInfo& entry);

}  // namespace qm::serve
