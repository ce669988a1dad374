// The process groups of the tool commands this program runs, kept in a file
// of its own while they run (under a lock held for the program's life), so
// that a later start can end what a killed run left behind: the shell dies
// with the program, but what it started in its group may not.
//
//   auto stopped = proc::RecordGroupsIn(stateDir + "/tool-groups");  // at start
//   proc::TakeStoppedCommands(session);  // when that session's cut turn is repaired
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace qm::proc {

// A command a dead run had running, ended by this start.
struct StoppedCommand {
  std::string Owner;    // whom the run said the command belonged to (a session)
  std::string Command;  // the command as the run showed it
  int Killed = 0;       // processes of its group still alive and ended now
};

// Once per process: ends the groups that dead runs recorded in folder and
// starts this process's own record there. What was ended, also kept for
// TakeStoppedCommands. A folder that cannot be made records nothing.
std::vector<StoppedCommand> RecordGroupsIn(const std::string& folder);

// The commands this start ended for owner, each handed out once.
std::vector<std::string> TakeStoppedCommands(std::string_view owner);

// One running command's group in this process's record, from construction
// until destruction (group 0: a command without a group of its own, only
// told of). Nothing is recorded before RecordGroupsIn.
class GroupRecord {
 public:
  GroupRecord(platform::JobHandle group, uint64_t started, std::string owner, std::string command);
  ~GroupRecord();
  GroupRecord(const GroupRecord&) = delete;
  GroupRecord& operator=(const GroupRecord&) = delete;

 private:
  uint64_t id_ = 0;
};

}  // namespace qm::proc
