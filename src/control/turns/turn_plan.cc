// The planner route of a turn and the plan todos: an approved plan's layered
// Markdown list becomes the serial todo list its execution works through.
#include <nlohmann/json.hpp>

#include "agent/context/transient_blocks.h"
#include "agentpreset/agentpreset.h"
#include "control/state/executor.h"
#include "control/turns/turn_helpers.h"
#include "control/turns/turn_runner.h"
#include "evidence/serial_todo.h"
#include "text/strings.h"

namespace qm::control {
namespace {

const ContextKey<plannerTurnMetadata> plannerTurnMetadataKey{"control.plannerTurnMetadata"};

constexpr size_t kMaxPlanTodos = 20;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The search resumes at the cut, so text that moves up into the gap is looked at too. what must
// not be empty: find would keep matching at the same place and the loop would not end.
std::string eraseAll(std::string s, std::string_view what) {
  for (size_t i = s.find(what); i != std::string::npos; i = s.find(what, i)) s.erase(i, what.size());
  return s;
}

std::string todosJSON(const std::vector<evidence::TodoItem>& todos) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& t : todos) {
    nlohmann::ordered_json item;
    item["content"] = t.Content;
    item["status"] = t.Status;
    if (t.Level != 0) item["level"] = t.Level;
    if (!t.StepID.empty()) item["step_id"] = t.StepID;
    list.push_back(std::move(item));
  }
  nlohmann::ordered_json doc;
  doc["todos"] = std::move(list);
  // The replace handler swaps invalid UTF-8 in a plan for a replacement character, where the
  // default handler would throw.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

void TurnRunner::emitSeedCall(std::string_view args, std::string_view output) const {
  event::Event d;
  d.Kind = event::Kind::kToolDispatch;
  d.Tool.ID = "plan-seed";
  d.Tool.Name = "todo_write";
  d.Tool.Args = std::string(args);
  d.Tool.ReadOnly = true;
  // The result is copied from the dispatch before either is moved away, so both carry the same ID
  // and arguments and can be paired.
  event::Event r = d;
  r.Kind = event::Kind::kToolResult;
  r.Tool.Output = std::string(output);
  taskHost_->emit(std::move(d));
  taskHost_->emit(std::move(r));
}

Context withPlannerMetadata(const Context& ctx, plannerTurnMetadata meta) {
  return WithValue(ctx, plannerTurnMetadataKey, std::move(meta));
}

std::optional<plannerTurnMetadata> plannerMetadataFrom(const Context& ctx) {
  const auto* v = ctx.Value(plannerTurnMetadataKey);
  return v ? std::optional<plannerTurnMetadata>(*v) : std::nullopt;
}

Context TurnRunner::withPlannerTurnMetadata(const Context& ctx, std::string_view raw_input, bool synthetic) const {
  bool plan = composeHost_->planMode();
  auto policy = taskpolicy::Derive(agentpreset::Normalize(composeHost_->agentPreset()).String(), plan);
  Context out = taskpolicy::WithContext(ctx, policy);
  plannerTurnMetadata meta;
  meta.UserText = std::string(raw_input);
  meta.Synthetic = synthetic;
  meta.ExplicitPlanMode = plan;
  meta.Policy = policy;
  meta.PolicySet = true;
  return withPlannerMetadata(out, std::move(meta));
}

// The first matching rule wins, so explicit plan mode outranks a synthetic turn. Plan markers are
// looked for in the composed input, but the slash check uses the user's own words: a marked input
// whose user text is "/x" still gives slash_command.
PlannerDecision DecidePlannerRoute(const Context& ctx, std::string_view input) {
  auto meta = plannerMetadataFrom(ctx).value_or(plannerTurnMetadata{});
  std::string stripped = text::Trimmed(agent::StripTransientUserBlocks(input));
  std::string user = text::Trimmed(meta.UserText);
  if (user.empty()) user = stripped;
  auto executorOnly = [](std::string reason) { return PlannerDecision{"executor_only", "none", std::move(reason), 0}; };
  if (meta.ExplicitPlanMode || stripped.starts_with(kPlanModePreamble)) return executorOnly("explicit_plan_mode");
  if (meta.Synthetic || IsSyntheticUserMessage(user)) return executorOnly("synthetic");
  if (user.empty()) return executorOnly("empty_turn");
  if (user.starts_with("/")) return executorOnly("slash_command");
  if (stripped.starts_with(kPlanFirstMarker)) return {"plan_and_execute", "full", "user_plan_and_execute", 6};
  return executorOnly("executor_owns_the_turn");
}

// Indentation sets the level, a tab counting as 4 columns. "  - [ ] **Add** `x`" has width 2 and
// gives "Add x" at level 1; "## 2. Foo" gives "Foo" at level 0. A heading with no list marker
// after it, such as "## Steps", is no item.
std::optional<planListItem> listItem(std::string_view line) {
  size_t width = 0, i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
    width += line[i] == '\t' ? 4 : 1;
    ++i;
  }
  std::string_view rest = line.substr(i);
  if (rest.empty()) return std::nullopt;
  bool heading = false;
  if (rest[0] == '#') {
    size_t h = 0;
    while (h < rest.size() && rest[h] == '#') ++h;
    if (h < rest.size() && rest[h] == ' ') {
      rest = text::TrimSpace(rest.substr(h));
      heading = true;
    }
  }
  if (rest.starts_with("- ") || rest.starts_with("* ") || rest.starts_with("+ ")) {
    rest.remove_prefix(2);
  } else {
    size_t d = 0;
    while (d < rest.size() && isDigit(rest[d])) ++d;
    // The bound on d + 1 comes first so that both lookups stay inside the line. "12) x" has d = 2
    // and loses 4 characters; a bare "1." is refused.
    if (d == 0 || d + 1 >= rest.size() || (rest[d] != '.' && rest[d] != ')') || rest[d + 1] != ' ') return std::nullopt;
    rest.remove_prefix(d + 2);
  }
  std::string content = text::Trimmed(rest);
  if (content.size() > 3 && content.starts_with("[ ] ")) content.erase(0, 4);
  // A ticked box is dropped like an open one; parsePlanTodos starts the item as pending either
  // way.
  if (content.size() > 3 && content.starts_with("[x] ")) content.erase(0, 4);
  content = text::Trimmed(eraseAll(eraseAll(std::move(content), "`"), "**"));
  if (content.empty()) return std::nullopt;
  return planListItem{std::move(content), (heading || width < 2) ? 0 : 1};
}

std::vector<evidence::TodoItem> parsePlanTodos(std::string_view plan) {
  std::vector<evidence::TodoItem> items;
  for (auto line : text::Split(plan, "\n")) {
    // The cap counts items kept, not lines read, so prose between list entries uses none of it.
    if (items.size() >= kMaxPlanTodos) break;
    auto item = listItem(line);
    if (!item) continue;
    evidence::TodoItem t;
    t.Content = std::move(item->content);
    t.Status = "pending";
    t.Level = item->level;
    items.push_back(std::move(t));
  }
  if (items.empty()) return items;
  // The first item has no parent above it, so an indented one is raised to the top level.
  if (items[0].Level == 1) items[0].Level = 0;
  for (size_t n = 0; n < items.size(); ++n) items[n].StepID = fmt::format("plan_step_{:02d}", n + 1);
  auto normalized = evidence::NormalizeSerialTodos(items);
  // Only status and level are taken back, so content and step IDs stay as parsed.
  for (size_t n = 0; n < items.size() && n < normalized.size(); ++n) {
    items[n].Status = normalized[n].Status;
    items[n].Level = normalized[n].Level;
  }
  return items;
}

// An empty string means there is no usable list, either because nothing parsed or because
// validation refused it.
std::string PlanTodosJSON(std::string_view plan) {
  auto items = parsePlanTodos(plan);
  if (items.empty()) return {};
  if (!evidence::ValidateSerialTodos(items)) return {};
  return todosJSON(items);
}

std::vector<evidence::TodoItem> agentTodoStateFromArgs(std::string_view args) {
  // With exceptions turned off, malformed arguments give a discarded value, which ends as an empty
  // list.
  auto doc = nlohmann::ordered_json::parse(args, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return {};
  auto it = doc.find("todos");
  if (it == doc.end()) return {};
  auto items = evidence::TodoItemsFromJSON(it->dump());
  return items ? *items : std::vector<evidence::TodoItem>{};
}

std::string completedPlanTodosJSON(std::string_view seed) {
  auto items = agentTodoStateFromArgs(seed);
  if (items.empty()) return {};
  for (auto& t : items) t.Status = "completed";
  return todosJSON(items);
}

std::pair<std::string, bool> latestTodoArgsSince(const std::vector<provider::Message>& messages, int64_t index) {
  int64_t n = static_cast<int64_t>(messages.size());
  // An index outside the history scans nothing: with 8 messages, index 12 becomes 8 and the answer
  // is false.
  if (index < 0 || index > n) index = n;
  for (int64_t i = n - 1; i >= index; --i) {
    const auto& calls = messages[static_cast<size_t>(i)].ToolCalls;
    for (auto it = calls.rbegin(); it != calls.rend(); ++it)
      if (it->Name == "todo_write") return {it->Arguments, true};
  }
  return {"", false};
}

// The returned seed is what completePlanTodos expects later; it is empty when nothing was seeded,
// and that call then does nothing.
std::string TurnRunner::seedPlanTodos(std::string_view plan) {
  std::string seed = PlanTodosJSON(plan);
  if (seed.empty()) return {};
  emitSeedCall(seed, "task list seeded from the approved plan");
  if (executor_) {
    if (auto todos = agentTodoStateFromArgs(seed); !todos.empty()) executor_->SetTodoState(todos);
  }
  return seed;
}

void TurnRunner::completePlanTodos(std::string_view seed) {
  if (seed.empty()) return;
  std::string done = completedPlanTodosJSON(seed);
  if (done.empty()) return;
  emitSeedCall(done, "approved plan finished");
  if (executor_) executor_->ReplaceTodoState(agentTodoStateFromArgs(done));
}

bool TurnRunner::hasTodoUpdateSince(int64_t index) const {
  if (!executor_) return false;
  auto session = executor_->Session();
  if (!session) return false;
  return latestTodoArgsSince(session->Snapshot(), index).second;
}

}  // namespace qm::control
