// The side bar's tree of the hub: every workspace a local pane runs in or the
// user remembered, the sessions stored for each (recovery copies of one
// conversation folded under one entry, covered copies hidden), and which pane
// has a session open; with the routes that add and forget workspaces and
// delete and rename stored sessions.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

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

// The id of the conversation a recovery copy descends from.
std::string recoveryLineageRoot(const std::map<std::string, const store::SessionInfo*, std::less<>>& branches,
                                const store::SessionInfo& entry);

}  // namespace qm::serve
