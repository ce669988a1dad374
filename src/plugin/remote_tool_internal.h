// The agent tool made from one listed tool of a connected server.
#pragma once

#include <memory>
#include <string>

#include "tool/tool.h"

namespace qm::plugin {

class Client;

struct remoteToolFields {
  std::string name;  // agent tool name
  std::string rawName;
  std::string visibleName;
  std::string desc;
  std::string schema;  // canonical
  std::string outputSchema;
  bool readOnly = false;
  bool destructive = false;
};

tool::ToolPtr newRemoteTool(std::weak_ptr<Client> client, remoteToolFields fields);

// The text and images of a tools/call result.
Result<tool::ImageResult> parseToolResult(std::string_view raw);

}  // namespace qm::plugin
