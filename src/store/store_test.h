// Messages for the session store's tests.
#pragma once

#include <string>
#include <vector>

#include "provider/message.h"

namespace qm::store::testmsg {

inline provider::Message Msg(std::string role, std::string content, int64_t created_at = 0) {
  provider::Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  m.CreatedAt = created_at;
  return m;
}
inline provider::Message User(std::string text, int64_t created_at = 0) {
  return Msg("user", std::move(text), created_at);
}
inline provider::Message Assistant(std::string text) { return Msg("assistant", std::move(text)); }
inline provider::Message System(std::string text) { return Msg("system", std::move(text)); }

inline provider::ToolCall Call(std::string id, std::string name = "") {
  provider::ToolCall c;
  c.ID = std::move(id);
  c.Name = std::move(name);
  return c;
}

// n messages alternating user and assistant, numbered.
inline std::vector<provider::Message> Conversation(int n, int from = 0) {
  // The parity and the text come from the absolute index i, so Conversation(2) is "question 0",
  // "answer 1" and Conversation(4) opens with those same two messages. Tests of prefix coverage
  // depend on that. An odd from starts with the assistant: Conversation(2, 3) gives "answer 3",
  // "question 4". An n of zero or less gives an empty list.
  std::vector<provider::Message> out;
  for (int i = from; i < from + n; ++i) {
    out.push_back(i % 2 == 0 ? User("question " + std::to_string(i)) : Assistant("answer " + std::to_string(i)));
  }
  return out;
}

}  // namespace qm::store::testmsg
