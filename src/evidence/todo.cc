#include "evidence/todo.h"

#include <nlohmann/json.hpp>

#include "evidence/jsonfields.h"
#include "json/decode.h"
#include "json/record.h"
#include "text/strconv.h"
#include "text/strings.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace qm::evidence {

namespace {

const Error kTodoType = Error::New("json: cannot unmarshal todo item");

using text::Trimmed;

}  // namespace

// ordered_json keeps insertion order, so the order of these assignments is the key order in the
// output.
nlohmann::ordered_json ToJSON(const TodoItem& item) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["content"] = item.Content;
  j["status"] = item.Status;
  if (!item.ActiveForm.empty()) j["activeForm"] = item.ActiveForm;
  if (item.Level != 0) j["level"] = item.Level;
  if (!item.StepID.empty()) j["step_id"] = item.StepID;
  return j;
}

Result<TodoItem> TodoItemFromJSON(const nlohmann::ordered_json& v) {
  TodoItem item;
  if (v.is_null()) return item;
  if (!v.is_object()) return Fail(Wrap(kTodoType, "not an object"));
  // The chain stops at the first member that fails to decode. The half-filled item is then dropped
  // and the error returned in its place.
  bool ok =
      json::ForEachFolded(v, "content", [&](const auto& m) { return json::DecodeString(m, item.Content); }) &&
      json::ForEachFolded(v, "status", [&](const auto& m) { return json::DecodeString(m, item.Status); }) &&
      json::ForEachFolded(v, "activeForm", [&](const auto& m) { return json::DecodeString(m, item.ActiveForm); }) &&
      json::ForEachFolded(v, "level", [&](const auto& m) { return json::DecodeInt(m, item.Level); }) &&
      json::ForEachFolded(v, "step_id", [&](const auto& m) { return json::DecodeString(m, item.StepID); });
  if (!ok) return Fail(Wrap(kTodoType, "wrong member type"));
  return item;
}

Result<std::vector<TodoItem>> TodoItemsFromJSON(std::string_view text) {
  QM_ASSIGN_OR_RETURN(auto v, json::DecodeOrdered(text));
  std::vector<TodoItem> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return Fail(Wrap(kTodoType, "not a list"));
  for (const auto& e : v) {
    QM_ASSIGN_OR_RETURN(auto item, TodoItemFromJSON(e));
    out.push_back(std::move(item));
  }
  return out;
}

nlohmann::ordered_json ToJSON(const TodoStepMatch& m) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["Found"] = m.Found;
  j["Index"] = m.Index;
  j["Content"] = m.Content;
  j["Status"] = m.Status;
  j["ActiveForm"] = m.ActiveForm;
  j["StepID"] = m.StepID;
  return j;
}

// Null reads as the default match, the same value matchTodoStep gives for "not found". Found and
// Index are decoded separately and not checked against each other.
Result<TodoStepMatch> TodoStepMatchFromJSON(const nlohmann::ordered_json& v) {
  TodoStepMatch m;
  if (v.is_null()) return m;
  if (!v.is_object()) return Fail(Wrap(kTodoType, "step match is not an object"));
  bool ok = json::ForEachFolded(v, "Found", [&](const auto& x) { return json::DecodeBool(x, m.Found); }) &&
            json::ForEachFolded(v, "Index", [&](const auto& x) { return json::DecodeInt(x, m.Index); }) &&
            json::ForEachFolded(v, "Content", [&](const auto& x) { return json::DecodeString(x, m.Content); }) &&
            json::ForEachFolded(v, "Status", [&](const auto& x) { return json::DecodeString(x, m.Status); }) &&
            json::ForEachFolded(v, "ActiveForm", [&](const auto& x) { return json::DecodeString(x, m.ActiveForm); }) &&
            json::ForEachFolded(v, "StepID", [&](const auto& x) { return json::DecodeString(x, m.StepID); });
  if (!ok) return Fail(Wrap(kTodoType, "wrong step match member type"));
  return m;
}

std::vector<TodoItem> normalizeTodos(const std::vector<TodoItem>& todos) {
  std::vector<TodoItem> out;
  out.reserve(todos.size());
  for (const auto& t : todos) {
    TodoItem n = t;
    n.Content = Trimmed(t.Content);
    n.Status = Trimmed(t.Status);
    n.ActiveForm = Trimmed(t.ActiveForm);
    out.push_back(std::move(n));
  }
  return out;
}

// Works one code point at a time. U+FF12 minus 0xFEE0 is 0x32, the digit "2"; U+FF33 becomes "S"
// and is then lower-cased. The width fold comes before the case fold so that full-width capitals
// end up as plain small letters.
std::string normalizeStepText(std::string_view in) {
  std::string folded;
  folded.reserve(in.size());
  while (!in.empty()) {
    auto [r, size] = text::DecodeRune(in);
    in.remove_prefix(size);
    if (r >= 0xFF01 && r <= 0xFF5E) r -= 0xFEE0;
    if (text::IsSpace(r)) continue;
    text::AppendRune(folded, text::ToLowerRune(r));
  }
  return folded;
}

std::optional<int64_t> parseStepIndex(std::string_view s) {
  s = text::TrimSpace(s);
  // Takes off one dot only, so "2.." leaves "2." and is refused. The second trim lets "2 ."
  // through. The range is not checked here: "-1" gives -1, and the caller must compare it with the
  // list size.
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  s = text::TrimSpace(s);
  auto n = text::Atoi(s);
  if (!n) return std::nullopt;
  return *n;
}

// Texts that normalise to nothing equal no text, not even each other. Without that test, two items
// with no ActiveForm would count as the same.
bool sameStepText(std::string_view a, std::string_view b) {
  std::string na = normalizeStepText(a);
  return !na.empty() && na == normalizeStepText(b);
}

bool stepTextContains(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return false;
  // Length is counted in code points, not bytes, so the limit of 6 means the same for non-Latin
  // text. It keeps a short word such as "fix" from hitting every item that contains it.
  std::string_view shorter = text::RuneCount(b) < text::RuneCount(a) ? b : a;
  if (text::RuneCount(shorter) < 6) return false;
  return a.find(b) != std::string_view::npos || b.find(a) != std::string_view::npos;
}

bool textOverlaps(std::string_view a, std::string_view b) {
  return stepTextContains(normalizeStepText(a), normalizeStepText(b));
}

namespace {

TodoStepMatch MatchAt(const std::vector<TodoItem>& todos, size_t k) {
  const TodoItem& t = todos[k];
  return TodoStepMatch{.Found = true,
                       .Index = static_cast<int64_t>(k + 1),
                       .Content = t.Content,
                       .Status = t.Status,
                       .ActiveForm = t.ActiveForm,
                       .StepID = t.StepID};
}

}  // namespace

std::optional<TodoStepMatch> MatchStepID(std::string_view id, const std::vector<TodoItem>& todos) {
  id = text::TrimSpace(id);
  // Items without an id hold an empty StepID, so a blank search must end here or it would hit the
  // first of them.
  if (id.empty()) return std::nullopt;
  for (size_t k = 0; k < todos.size(); k++) {
    if (todos[k].StepID == id) return MatchAt(todos, k);
  }
  return std::nullopt;
}

// An id wins over a position, a position over equal text, and equal text over containment. With an
// item whose StepID is "2", the step "2" finds that item and not the second one.
TodoStepMatch matchTodoStep(std::string_view step, const std::vector<TodoItem>& todos) {
  if (auto m = MatchStepID(step, todos)) return *m;
  const std::string s = normalizeStepText(step);
  // Parsing the normalised text lets a full-width digit count as a position. A number outside 1 to
  // size is no error; it goes on to the text comparisons.
  if (auto n = parseStepIndex(s); n && *n >= 1 && *n <= static_cast<int64_t>(todos.size()))
    return MatchAt(todos, static_cast<size_t>(*n - 1));
  for (size_t k = 0; k < todos.size(); k++) {
    if (sameStepText(step, todos[k].Content) || sameStepText(step, todos[k].ActiveForm)) return MatchAt(todos, k);
  }
  std::optional<size_t> candidate;
  for (size_t k = 0; k < todos.size(); k++) {
    if (stepTextContains(s, normalizeStepText(todos[k].Content)) ||
        stepTextContains(s, normalizeStepText(todos[k].ActiveForm))) {
      // A second item that contains the text, or is contained in it, makes the step ambiguous, and
      // no match is given rather than a guess. One item hitting through both Content and
      // ActiveForm counts once.
      if (candidate) return TodoStepMatch{};
      candidate = k;
    }
  }
  if (candidate) return MatchAt(todos, *candidate);
  return TodoStepMatch{};
}

bool sameTodoIdentity(const TodoItem& a, const TodoItem& b) {
  // Two ids settle the matter whatever the words say. If either is missing, words decide, so the
  // relation is not transitive: an item without an id can equal two items whose ids differ.
  if (!a.StepID.empty() && !b.StepID.empty()) return a.StepID == b.StepID;
  return sameStepText(a.Content, b.Content) || sameStepText(a.ActiveForm, b.ActiveForm);
}

// Compares words only; StepID, Index and Found are not looked at. A default match has empty texts
// and so is never the same as an item.
bool sameTodoMatch(const TodoItem& item, const TodoStepMatch& match) {
  return sameStepText(item.Content, match.Content) || sameStepText(item.ActiveForm, match.ActiveForm);
}

// Looser than sameTodoMatch for long texts, but the 6-character minimum still holds: "Plan" does
// not relate to "Plan".
bool todoContentRelates(const TodoItem& item, const TodoStepMatch& match) {
  return textOverlaps(item.Content, match.Content) || textOverlaps(item.ActiveForm, match.ActiveForm);
}

}  // namespace qm::evidence
