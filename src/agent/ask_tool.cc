/*
 * Puts the model's multiple-choice questions to the user and turns the reply into text the model
 * can read. Execute decodes and checks the JSON arguments, builds trimmed questions with
 * positional ids, passes them to the asker held by the call context and formats what comes back.
 * Malformed arguments and a failing asker become errors, while a missing asker or a reply with
 * nothing selected is a normal result whose text tells the model how to go on. The ids join the
 * two halves, since answers are matched to questions by id alone.
 */
#include "agent/ask_tool.h"

#include <fmt/format.h>

#include <map>

#include <nlohmann/json.hpp>

#include "agent/call_context.h"
#include "text/printf.h"
#include "text/quote.h"
#include "text/strings.h"

namespace qm::agent {

namespace {

// Returned as a successful result when the call context has no asker, so the model gets
// instructions instead of a tool error.
constexpr std::string_view kNoUserText =
    "No interactive user answered. This is a model-assumption fallback, not a user answer. Proceed with your best "
    "judgment, state the assumption you made, and prefer the safest reversible option when choices differ in risk. If "
    "the task cannot be completed correctly without this answer, do the part that is possible and call "
    "conclude_blocked rather than contriving a way to satisfy the checks.";

// Also the result when the answer list is empty or names only unknown question ids, because both
// leave every selection empty.
constexpr std::string_view kDismissedText =
    "The user dismissed the question without choosing — read this as \"don't decide for me, let's just talk.\" Do "
    "not pick an option, run a tool, or take any further action toward this; stop and wait for the user's next "
    "message.";

struct askOptionArg {
  std::string label;
  std::string description;
};

// Holds the text as decoded; Execute trims it when checking and again when copying it into the
// event.
struct askQuestionArg {
  std::string header;
  std::string question;
  std::vector<askOptionArg> options;
  bool multiSelect = false;
};

// Go's decoder semantics for the fields the tool reads: a member of the wrong
// type fails, a missing one stays empty.
Result<std::vector<askQuestionArg>> decodeQuestions(std::string_view args) {
  nlohmann::json v;
  try {
    // The parser throws on malformed input, empty text included; the catch turns that into an
    // error result.
    v = nlohmann::json::parse(args);
  } catch (const std::exception& e) {
    return Fail(Errorf("{}", e.what()));
  }
  std::vector<askQuestionArg> out;
  if (!v.is_object()) return Fail(Error::New("arguments must be a JSON object"));
  auto qs = v.find("questions");
  // A missing or null list is not a decoding error; Execute rejects the empty result with its own
  // message.
  if (qs == v.end() || qs->is_null()) return out;
  if (!qs->is_array()) return Fail(Error::New("questions must be an array"));
  // Absent and null both read as empty text, so deciding which fields are required is left to
  // Execute.
  auto str = [](const nlohmann::json& o, const char* key) -> Result<std::string> {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return std::string();
    if (!it->is_string()) return Fail(Errorf("{} must be a string", key));
    return it->get<std::string>();
  };
  for (const auto& q : *qs) {
    if (!q.is_object()) return Fail(Error::New("each question must be an object"));
    askQuestionArg a;
    QM_ASSIGN_OR_RETURN(a.header, str(q, "header"));
    QM_ASSIGN_OR_RETURN(a.question, str(q, "question"));
    if (auto m = q.find("multiSelect"); m != q.end() && !m->is_null()) {
      if (!m->is_boolean()) return Fail(Error::New("multiSelect must be a boolean"));
      a.multiSelect = m->get<bool>();
    }
    if (auto os = q.find("options"); os != q.end() && !os->is_null()) {
      if (!os->is_array()) return Fail(Error::New("options must be an array"));
      for (const auto& o : *os) {
        if (!o.is_object()) return Fail(Error::New("each option must be an object"));
        askOptionArg opt;
        QM_ASSIGN_OR_RETURN(opt.label, str(o, "label"));
        QM_ASSIGN_OR_RETURN(opt.description, str(o, "description"));
        a.options.push_back(std::move(opt));
      }
    }
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace

std::string AskTool::Description() const {
  return "Ask the user one or more multiple-choice questions when you hit a decision that is genuinely theirs to make "
         "— one you can't resolve from the request, the code, or sensible defaults. The frontend shows the options "
         "for the user to pick; their choices are returned to you. Prefer this over asking in prose for any real fork "
         "(which approach, which library, scope). Don't use it for decisions with an obvious default — pick the "
         "sensible option and proceed. Tool-approval modes such as YOLO do not answer these questions for the user. "
         "Each question has a short `header` (a tab label), the `question` text, 2-4 `options` (each a `label` and "
         "optional `description`; put any recommended option first), and `multiSelect` when more than one may apply.";
}

// The member names must match the keys decodeQuestions looks up, and the minimum counts must agree
// with the checks in Execute.
std::string AskTool::Schema() const {
  return R"({"type":"object","properties":{"questions":{"type":"array","minItems":1,"maxItems":4,)"
         R"("description":"1-4 questions to ask together.","items":{"type":"object","properties":{)"
         R"("header":{"type":"string","description":"Very short label for the question (a tab title), e.g. \"Library\"."},)"
         R"("question":{"type":"string","description":"The full question to ask."},)"
         R"("options":{"type":"array","minItems":2,"maxItems":4,"description":"The choices. Put any recommended option first.",)"
         R"("items":{"type":"object","properties":{"label":{"type":"string","description":"The choice text (concise)."},)"
         R"("description":{"type":"string","description":"Optional one-line explanation of the choice."}},"required":["label"]}},)"
         R"("multiSelect":{"type":"boolean","description":"Allow selecting more than one option."}},)"
         R"("required":["question","header","options"]}}},"required":["questions"]})";
}

// The arguments are fully checked before the asker is looked up, so bad ones fail the same way
// whether or not a user can answer.
Result<std::string> AskTool::Execute(const Context& ctx, std::string_view args) {
  auto decoded = decodeQuestions(args);
  if (!decoded) return Fail(Wrap(decoded.error(), "invalid args"));
  const auto& qs = *decoded;
  if (qs.empty()) return Fail(Error::New("at least one question is required"));
  for (size_t i = 0; i < qs.size(); ++i) {
    const auto& q = qs[i];
    // Whitespace alone counts as no question. Positions in the messages start at one, hence i + 1.
    if (text::TrimSpace(q.question).empty() || q.options.size() < 2) {
      return Fail(Errorf("question {}: a question and at least two options are required", i + 1));
    }
    for (size_t j = 0; j < q.options.size(); ++j) {
      std::string_view label = text::TrimSpace(q.options[j].label);
      if (label.empty()) return Fail(Errorf("question {} option {}: label is required", i + 1, j + 1));
      // Compares trimmed labels with the earlier options only, so each pair is checked once. For
      // "A", "B", " A " the match comes at j = 2, k = 0 and is reported as option 3 repeating
      // option 1. Case matters: "Yes" and "yes" may stand together.
      for (size_t k = 0; k < j; ++k) {
        if (text::TrimSpace(q.options[k].label) == label) {
          return Fail(Errorf("question {} option {}: duplicate label {} also used by option {}", i + 1, j + 1,
                             text::Q(label), k + 1));
        }
      }
    }
  }
  std::vector<event::AskQuestion> questions;
  for (size_t i = 0; i < qs.size(); ++i) {
    event::AskQuestion q;
    // Built from the position, so ids are unique within one call: q1, q2 and so on.
    q.ID = fmt::format("q{}", i + 1);
    q.Header = std::string(text::TrimSpace(qs[i].header));
    q.Prompt = std::string(text::TrimSpace(qs[i].question));
    for (const auto& o : qs[i].options) {
      q.Options.push_back({std::string(text::TrimSpace(o.label)), std::string(text::TrimSpace(o.description))});
    }
    q.Multi = qs[i].multiSelect;
    questions.push_back(std::move(q));
  }
  auto cc = CallContext(ctx);
  if (!cc || !cc->asker) return std::string(kNoUserText);
  auto answers = cc->asker->Ask(ctx, questions);
  if (!answers) return Fail(Wrap(answers.error(), "ask"));
  return formatAnswers(questions, *answers);
}

// Lines follow the order of the questions, not of the answers. With headers Library and Scope and
// only q1 answered by "A" and "B", the text has "- Library: A, B" and then marks Scope as
// unanswered.
std::string formatAnswers(const std::vector<event::AskQuestion>& questions,
                          const std::vector<event::AskAnswer>& answers) {
  std::map<std::string, std::vector<std::string>> byID;
  // Seeding an entry for each question lets the lookup below drop answers with unknown ids.
  for (const auto& q : questions) byID[q.ID];
  for (const auto& a : answers) {
    auto it = byID.find(a.QuestionID);
    // A later answer for the same id replaces the earlier one.
    if (it != byID.end()) it->second = a.Selected;
  }
  bool any = false;
  for (const auto& [_, sel] : byID) any = any || !sel.empty();
  if (!any) return std::string(kDismissedText);
  std::string out = "The user answered:\n";
  for (const auto& q : questions) {
    // Headers were trimmed in Execute, so a blank one falls back to the question text here.
    const std::string& name = q.Header.empty() ? q.Prompt : q.Header;
    const auto& sel = byID[q.ID];
    if (sel.empty()) {
      out += fmt::format("- {}: (left unanswered — don't assume a choice)\n", name);
    } else {
      out += fmt::format("- {}: {}\n", name, text::Join(sel, ", "));
    }
  }
  // Removes the final newline; the heading guarantees the text is not empty.
  out.pop_back();
  return out;
}

}  // namespace qm::agent
