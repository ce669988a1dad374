// The pipeline exit-status probe: an epilogue that prints every stage's exit
// status of the command's last pipeline on one marker line, which is taken out
// of the output again and handed to the host.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sandbox/shell.h"
#include "tool/tool.h"

namespace qm::shellrun {

class pipeStatusProbe {
 public:
  pipeStatusProbe() = default;
  explicit pipeStatusProbe(std::string token) : token_(std::move(token)) {}

  bool active() const { return !token_.empty(); }
  std::string marker() const { return "__qm_pipestatus_" + token_; }
  // The command with the epilogue; unchanged when the probe is off.
  std::string wrap(std::string_view command) const;
  // The text without marker lines, and the statuses of the last one.
  std::pair<std::string, std::optional<std::vector<int64_t>>> read(std::string_view text) const;
  // The output without marker lines; sets the record's PipeStatus and cleans its OutputTail.
  std::string harvest(std::string_view output, tool::ShellExecution* record) const;

 private:
  std::string token_;
};

// A probe with a fresh token when the command runs in the foreground in bash
// and its pipeline statuses can decide its verification; otherwise off.
pipeStatusProbe newPipeStatusProbe(sandbox::ShellKind kind, std::string_view shellPath, std::string_view command,
                                   bool background);

std::optional<std::vector<int64_t>> parsePipeStatus(std::string_view text);

}  // namespace qm::shellrun
