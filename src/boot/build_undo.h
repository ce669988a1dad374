// What a runtime build has made so far, so that a build that fails half-way
// releases it, newest first. Only what the build itself made is pushed:
// what the caller passed in (a shared MCP host, a session scratch manager,
// the sink) stays the caller's.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::boot {

class buildUndo {
 public:
  buildUndo() = default;
  buildUndo(const buildUndo&) = delete;
  buildUndo& operator=(const buildUndo&) = delete;
  ~buildUndo() { release(); }

  // name says what is released ("http client", "lsp manager", "mcp host",
  // "jobs manager", "write lease"...).
  void push(std::string name, std::function<void()> release) {
    steps_.emplace_back(std::move(name), std::move(release));
  }

  // The build succeeded: the runtime owns everything now.
  void disarm() { steps_.clear(); }

  // Runs the releases, newest first; once.
  void release();

 private:
  std::vector<std::pair<std::string, std::function<void()>>> steps_;
};

// Tests watch the order of the releases; none by default.
void setBuildUndoObserver(std::function<void(std::string_view name)> observer);

}  // namespace qm::boot
