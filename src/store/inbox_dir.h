// Names of a session transcript's companion folders.
#pragma once

#include <string>
#include <string_view>

namespace qm::store {

// The inbox folder beside a transcript: "abc.jsonl" gives "abc.inbox", a path
// without the suffix just gains ".inbox"; a blank path gives "". No disk access.
std::string SessionInboxDir(std::string_view session_path);

}  // namespace qm::store
