// One running instance per identifier: an open-file-description lock on a
// file named by the identifier in a private (0700) runtime folder, and a Unix
// socket beside it on which a second launch hands over its arguments and
// working folder before it exits.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qm::platform {

// Held by the running instance; destroying it stops listening and lets go of the lock.
class SingleInstance {
 public:
  virtual ~SingleInstance() = default;
};

using SecondLaunchFunc = std::function<void(std::vector<std::string> args, std::string cwd)>;

// The folder of the locks and sockets: $XDG_RUNTIME_DIR/quillmot, else /tmp/quillmot-<uid>.
std::string InstanceRuntimeDir();

// Takes the instance named id and calls on_second (on a thread of its own)
// for each later launch. When another process holds it, hands args and cwd to
// that process and answers null: the caller should exit.
Result<std::unique_ptr<SingleInstance>> ClaimSingleInstance(std::string_view id, const std::vector<std::string>& args,
                                                            std::string_view cwd, SecondLaunchFunc on_second);

}  // namespace qm::platform
