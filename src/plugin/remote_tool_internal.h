// The agent tool made from one listed tool of a connected server.
#pragma once

#include <memory>
#include <string>
#include <vector>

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

// What the host and the schema cache read of an agent tool made from a
// server tool: its listed fields and its client.
class remoteToolAccess {
 public:
  virtual ~remoteToolAccess() = default;
  virtual const remoteToolFields& fields() const = 0;
  virtual std::shared_ptr<Client> owner() const = 0;
};

tool::ToolPtr newRemoteTool(std::weak_ptr<Client> client, remoteToolFields fields);

// The text and images of a tools/call result.
Result<tool::ImageResult> parseToolResult(std::string_view raw);

}  // namespace qm::plugin
