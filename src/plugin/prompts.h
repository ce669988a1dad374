// What the connected MCP servers offer besides tools, as the controller's
// slash commands and completions read it: prompts, resources and the servers
// that failed to start.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qm::plugin {

struct PromptArg {
  std::string Name;
  std::string Description;
  bool Required = false;
};

// Asks the serving client for a prompt (prompts/get): the text parts of the
// returned messages joined.
using GetPromptFunc = std::function<Result<std::string>(const Context& ctx, std::string_view raw,
                                                        const std::map<std::string, std::string>& args)>;

struct Prompt {
  std::string Name;  // offered to the user
  std::string Server;
  std::string Raw;  // the server's own prompt name
  std::string Description;
  std::vector<PromptArg> Args;
  GetPromptFunc Get;  // the client that serves it
};

struct Resource {
  std::string Server;
  std::string URI;
  std::string Name;
  std::string Description;
  std::string MimeType;
};

// One remembered start failure of a server.
struct Failure {
  std::string Name;
  std::string Transport;
  std::string Error;  // masked, one line, at most 500 bytes and "..."
  std::string Stage;  // "launch", "initialize", "tools/list", "connect" or empty
  std::chrono::nanoseconds Elapsed{0};
  std::string Stderr;  // masked tail
  bool RequiresLaunchApproval = false;
};

// One tool a server lists, as the status views show it.
struct ToolInfo {
  std::string Name;
  std::string Description;
  bool ReadOnlyHint = false;
  bool DestructiveHint = false;
  std::string SchemaError;  // why it is no agent tool
};

// One connected server as the status views show it.
struct ServerStatus {
  std::string Name;
  std::string Transport;
  std::string ConfigSource;
  std::string Description;
  int Tools = 0;
  int Prompts = 0;
  int Resources = 0;
  bool HasTools = false;
  std::vector<ToolInfo> ToolList;
};

// A copy of a host's lists, taken under its read lock.
struct HostView {
  std::vector<std::string> ServerNames;  // in connection order
  std::vector<ServerStatus> Servers;     // the same servers, with what each offers
  std::vector<std::string> Connecting;   // starts in progress, sorted
  std::vector<Resource> Resources;
  std::vector<Prompt> Prompts;
  std::vector<Failure> Failures;
};

}  // namespace qm::plugin
