// Small tools for the tests of this package.
#pragma once

#include <string>

#include "tool/tool.h"

namespace qm::tool {

// A tool whose answers are all fixed by its constructor. It is read-only unless told otherwise,
// which tests of the listing rely on.
class FakeTool : public Tool {
 public:
  FakeTool(std::string name, std::string schema = "{}", std::string description = "does things", bool read_only = true)
      : name_(std::move(name)),
        schema_(std::move(schema)),
        description_(std::move(description)),
        read_only_(read_only) {}
  std::string Description() const override { return description_; }
  Result<std::string> Execute(const Context&, std::string_view args) override {
    // Echoes the name and the arguments, so a test can tell which tool ran: "bash" given "{}"
    // answers "bash:{}".
    return name_ + ":" + std::string(args);
  }
  std::string Name() const override { return name_; }
  bool ReadOnly() const override { return read_only_; }
  std::string Schema() const override { return schema_; }

 private:
  std::string name_, schema_, description_;
  bool read_only_;
};

// Adds the MCP questions to FakeTool, which is what makes the registry derive a binding and
// aliases for it.
class FakeMCPTool : public FakeTool, public MCPMetadata, public MCPVisibleMetadata, public MCPPackageMetadata {
 public:
  // With visible left empty the registry falls back to raw as the visible name, and with package
  // left empty it makes no plugin aliases.
  FakeMCPTool(std::string name, std::string server, std::string raw, std::string visible = "", std::string package = "")
      : FakeTool(std::move(name)),
        server_(std::move(server)),
        raw_(std::move(raw)),
        visible_(std::move(visible)),
        package_(std::move(package)) {}
  std::string MCPRawToolName() const override { return raw_; }
  std::string MCPServerName() const override { return server_; }
  std::string MCPVisibleToolName() const override { return visible_; }
  std::string MCPPackageName() const override { return package_; }

 private:
  std::string server_, raw_, visible_, package_;
};

}  // namespace qm::tool
