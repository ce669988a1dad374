// A local MCP server started as a child process, one JSON message per line
// over its standard input and output. One child for the whole connection;
// once it dies the transport is dead for good.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "plugin/command_internal.h"
#include "plugin/spec.h"
#include "plugin/transport.h"

namespace qm::plugin {

// The last limit bytes written; its text is trimmed.
class tailBuffer {
 public:
  explicit tailBuffer(long limit) : limit_(limit) {}
  void write(std::string_view chunk);
  std::string text() const;

 private:
  mutable std::mutex mu_;
  long limit_;
  std::string buf_;
};

// Copies whole lines, each with credentials masked, to a shared writer; a
// line longer than 16 KiB is passed on in pieces.
class redactingLineWriter {
 public:
  explicit redactingLineWriter(std::ostream* out) : out_(out) {}
  void write(std::string_view chunk);
  void flush();

 private:
  void emit(std::string_view line);
  std::ostream* out_;
  std::mutex mu_;
  std::string partial_;
};

// What a start needs from the world; tests swap the shell PATH.
struct stdioStartOptions {
  osProfile os = hostProfile();
  shellPATHProvider shellPATH = defaultStdioShellPATH;
  Duration closeGrace = std::chrono::milliseconds(750);
  Duration killWait = std::chrono::seconds(5);
};

// Starts the child and its read loop; when life ends the child's group is killed.
Result<TransportPtr> newStdioTransport(const Context& life, const Spec& spec, const stdioStartOptions& options = {});

}  // namespace qm::plugin
