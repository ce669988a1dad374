// Generated coding conversations for the session benchmarks.
#pragma once

#include <string>
#include <vector>

#include "provider/message.h"

namespace qm::bench {

// About 300 bytes a line: prompts, answers with tool calls, tool results.
inline provider::Message Generated(int i) {
  provider::Message m;
  // Four indexes in a row make one exchange: a request, an assistant message with a tool call, its
  // result and a closing answer. Indexes 4 to 7 repeat the roles of 0 to 3 with other numbers.
  switch (i % 4) {
    case 0:
      m.Role = "user";
      m.Content = "Please update the parser in src/parse/file" + std::to_string(i) +
                  ".cc so that it accepts trailing commas, and add a test for it." + std::string(150, ' ');
      break;
    case 1: {
      m.Role = "assistant";
      m.Content = "I'll read the file first to see how lists are parsed.";
      provider::ToolCall c;
      c.ID = "call_" + std::to_string(i);
      c.Name = "read_file";
      c.Arguments = R"({"path":"src/parse/file)" + std::to_string(i) + R"(.cc","offset":1,"limit":200})";
      m.ToolCalls.push_back(std::move(c));
      break;
    }
    case 2:
      m.Role = "tool";
      // The result names the call made one index earlier: message 6 carries call_5, the ID that
      // message 5 set.
      m.ToolCallID = "call_" + std::to_string(i - 1);
      m.Name = "read_file";
      m.Content = "1\t#include \"parse/list.h\"\n2\t\n3\tnamespace parse {\n4\tResult<List> ParseList(Lexer& lx) {" +
                  std::string(120, 'x');
      break;
    default:
      m.Role = "assistant";
      m.Content =
          "The list parser stops at the closing bracket; I will allow one comma before it and cover that "
          "with a table test of four cases." +
          std::string(100, '.');
  }
  // Taken from the index, not from a clock, so equal indexes give equal messages and the times
  // rise strictly.
  m.CreatedAt = 1700000000000 + i;
  return m;
}

// A count that is no multiple of four stops inside an exchange: 6 ends on call_5 without its
// result.
inline std::vector<provider::Message> Conversation(int n) {
  std::vector<provider::Message> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) out.push_back(Generated(i));
  return out;
}

}  // namespace qm::bench
