/*
 * Turns a form request into questions, asks them in one call, and turns the answers back into JSON
 * values keyed by field. Questions and answers are matched by the field's key, not by position.
 */
#include "extension_uihub/ask.h"

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "text/strings.h"

namespace qm::extension::uihub {

Result<RequestAnswer> AskRequestFunc(const Context& ctx, const HubRequest& req, const AskFunc& ask) {
  std::vector<protocol::UIFormField> fields = req.Fields;
  // From here on a bare request is handled as a form with one field.
  if (fields.empty()) fields.push_back({.Key = "value", .Label = req.Message, .Kind = req.Kind, .Options = {}, .Default = {}, .Required = false});
  std::vector<event::AskQuestion> questions;
  for (const auto& f : fields) {
    event::AskQuestion q;
    q.ID = f.Key;
    q.Header = f.Label.empty() ? req.Title : f.Label;
    q.Prompt = f.Label.empty() ? req.Message : f.Label;
    if (f.Kind == "select" || f.Kind == "multiselect") {
      for (const auto& o : f.Options) q.Options.push_back({.Label = o, .Description = ""});
      q.Multi = f.Kind == "multiselect";
    } else if (f.Kind == "confirm") {
      q.Options = {{.Label = "Yes", .Description = ""}, {.Label = "No", .Description = ""}};
    }
    questions.push_back(std::move(q));
  }
  if (!ask) return Fail(Error::New("extension UI request: nobody to ask"));
  QM_ASSIGN_OR_RETURN(std::vector<event::AskAnswer> answers, ask(ctx, questions));
  std::map<std::string, const event::AskAnswer*> byID;
  // emplace keeps the first answer if an ID occurs twice. The map points into answers, which must
  // therefore outlive it.
  for (const auto& a : answers) byID.emplace(a.QuestionID, &a);
  RequestAnswer out;
  for (const auto& f : fields) {
    auto it = byID.find(f.Key);
    // An unanswered field gets no entry at all, not a null.
    if (it == byID.end() || it->second->Selected.empty()) continue;
    const auto& selected = it->second->Selected;
    nlohmann::json v;
    if (f.Kind == "confirm") {
      // Case is ignored: "yes" gives true, and whatever isn't yes gives false.
      v = text::EqualFold(selected.front(), "Yes");
    } else if (f.Kind == "multiselect") {
      v = selected;
    } else {
      v = selected.front();
    }
    out.Values[f.Key] = protocol::RawJSON{v.dump()};
  }
  out.Cancelled = out.Values.empty();
  return out;
}

}  // namespace qm::extension::uihub
