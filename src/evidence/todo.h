// Todo items as the model sends them with todo_write, and the matching of a
// free-text step (an id, a position or words) to one of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace qm::evidence {

struct TodoItem {
  std::string Content{};
  std::string Status{};  // "pending", "in_progress" or "completed"
  std::string ActiveForm{};
  int64_t Level = 0;  // 1: a sub-step of the nearest level-0 item above it
  std::string StepID{};

  bool operator==(const TodoItem&) const = default;
};

// Keys content, status, activeForm, level, step_id; the last three left out
// when empty.
nlohmann::ordered_json ToJSON(const TodoItem& item);
// Members matched without regard to case, unknown ones ignored, null as
// empty; a member of the wrong type fails.
Result<TodoItem> TodoItemFromJSON(const nlohmann::ordered_json& v);
// A JSON list of items (null gives none); fails when any item fails.
Result<std::vector<TodoItem>> TodoItemsFromJSON(std::string_view text);

// The todo a step text names; Index counts from 1. Not found: every field empty.
struct TodoStepMatch {
  bool Found = false;
  int64_t Index = 0;
  std::string Content{};
  std::string Status{};
  std::string ActiveForm{};
  std::string StepID{};

  bool operator==(const TodoStepMatch&) const = default;
};

// Keys are the field names, all written.
nlohmann::ordered_json ToJSON(const TodoStepMatch& m);
Result<TodoStepMatch> TodoStepMatchFromJSON(const nlohmann::ordered_json& v);

// Content, Status and ActiveForm trimmed; Level and StepID as given.
std::vector<TodoItem> normalizeTodos(const std::vector<TodoItem>& todos);

// Full-width ASCII forms folded to ASCII, white space removed, lower-cased.
std::string normalizeStepText(std::string_view text);
// A decimal position, with an optional final ".".
std::optional<int64_t> parseStepIndex(std::string_view text);
bool sameStepText(std::string_view a, std::string_view b);
// For normalised texts: the shorter (of at least 6 characters) inside the other.
bool stepTextContains(std::string_view a, std::string_view b);
bool textOverlaps(std::string_view a, std::string_view b);

TodoStepMatch matchTodoStep(std::string_view step, const std::vector<TodoItem>& todos);
// The first item whose StepID equals the trimmed id exactly.
std::optional<TodoStepMatch> MatchStepID(std::string_view id, const std::vector<TodoItem>& todos);

bool sameTodoIdentity(const TodoItem& a, const TodoItem& b);
bool sameTodoMatch(const TodoItem& item, const TodoStepMatch& match);
bool todoContentRelates(const TodoItem& item, const TodoStepMatch& match);

}  // namespace qm::evidence
