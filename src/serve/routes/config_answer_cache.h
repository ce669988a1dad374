// The settings lists (GET /models, GET /providers) are built from a full
// layered load of the configuration; front ends poll them, so the encoded
// answer is kept until a file the load reads changes (size or time of the
// user file, the project file, the credential files) or the pane's model does.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qm::serve {

// Each file a load of the current folder reads, told as mcpInputsStamp tells them.
std::string configInputsStamp();

// What the MCP servers page of the workspace at root reads from disk: the
// files of its configuration load, the activation store and each remembered
// tool schema. A file is told by its inode too, so an atomic replacement
// within one clock tick is still seen.
std::string mcpInputsStamp(std::string_view root);

// One kept answer per list; safe from any task.
class configAnswerCache {
 public:
  std::optional<std::string> get(std::string_view key) const;
  // The kept answer itself, for one too large to copy per request.
  std::shared_ptr<const std::string> share(std::string_view key) const;
  void put(std::string key, std::string answer);

 private:
  mutable std::mutex mu_;
  std::string key_;
  std::shared_ptr<const std::string> answer_;
};

}  // namespace qm::serve
