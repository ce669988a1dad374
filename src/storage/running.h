// The servers running on one home, each registered for as long as it runs
// (a lock held for the process's life, session or not): a move of a storage
// root is refused while another one is alive, since it would go on writing
// into the old folder.
//
//   storage::RegisterRunningServer();               // once, at start
//   for (auto& who : storage::OtherRunningServers()) ...  // before a move
#pragma once

#include <string>
#include <vector>

namespace qm::storage {

// Registers this process in the home's "running" folder; later calls do
// nothing. A home that cannot take the record is logged, not fatal.
void RegisterRunningServer();

// The other live servers of the home, each described for a message
// ("another Quillmot server (pid 123, in /work/ws)"). Records left by dead
// ones are removed on the way.
std::vector<std::string> OtherRunningServers();

}  // namespace qm::storage
