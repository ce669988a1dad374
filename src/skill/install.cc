/*
 * Turns the JSON arguments of a tool call into a skill file saved through the store. Execute
 * decodes and checks the arguments, fills SkillFileFields, lets RenderSkillFile produce the text
 * and hands it to CreateWithContent, so a failed check returns before the store is asked to write.
 * Values reach the YAML through scalar, which writes them plain or quoted as plainSafe decides.
 * The store is the tool's only state; whether it has a project scope sets the default scope and
 * the wording of Description.
 */
#include "skill/install.h"

#include <yaml-cpp/yaml.h>

#include "json/decode.h"
#include "json/record.h"
#include "json/writer.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::skill {
namespace {

bool lowerEquals(std::string_view s, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words)
    if (text::EqualFold(s, w)) return true;
  return false;
}

// A text that YAML reads back unchanged when written plain: letters,
// digits and a few marks, no leading or trailing blank, no word YAML
// reads as null.
bool plainSafe(std::string_view s) {
  if (s.empty() || s.front() == ' ' || s.back() == ' ') return false;
  // Written plain, these would read back as null instead of as text.
  if (lowerEquals(s, {"null", "~"})) return false;
  // The first character has a stricter rule than the rest: "-" and "." are fine inside a value,
  // but a leading "-" can start a list item in YAML.
  const char first = s.front();
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || (first >= '0' && first <= '9') ||
        first == '_' || first == '(' || first == '/'))
    return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                    c == '_' || c == '-' || c == '.' || c == '/' || c == '(' || c == ')' || c == '+' || c == '=';
    // Anything outside the set, such as ":", "#", a comma, a line break or a non-ASCII byte, sends
    // the value to quotes. "run tests" stays plain; "note: x" is quoted.
    if (!ok) return false;
  }
  return true;
}

void scalar(YAML::Emitter& out, const std::string& v) {
  if (plainSafe(v)) {
    out << v;
  } else {
    // Double quotes let a line break be written as an escape, which keeps the value on one line.
    out << YAML::DoubleQuoted << v;
  }
}

void key(YAML::Emitter& out, const char* k, const std::string& v) {
  out << YAML::Key << k << YAML::Value;
  scalar(out, v);
}

struct installArgs {
  std::string name, description, body, scope, runAs, model, effort;
  std::vector<std::string> allowedTools;
};

Result<installArgs> decodeInstallArgs(std::string_view raw) {
  // Blank input is decoded as an empty object, so a call without arguments is not reported as
  // malformed JSON.
  auto doc = json::Decode(text::TrimSpace(raw).empty() ? "{}" : raw);
  if (!doc) return Fail(text::GoErrorf("invalid args: %w", doc.error()));
  auto r = json::Record::Root(*doc, "installSkillArgs", "skill.installSkillArgs");
  if (!r) return Fail(text::GoErrorf("invalid args: %w", r.error()));
  installArgs a;
  // Each key is paired with the member it fills, so the string fields share one loop and one error
  // prefix. A new string argument needs a row here and an entry in Schema.
  for (auto [k, out] : std::initializer_list<std::pair<std::string_view, std::string*>>{{"name", &a.name},
                                                                                     {"description", &a.description},
                                                                                     {"body", &a.body},
                                                                                     {"scope", &a.scope},
                                                                                     {"runAs", &a.runAs},
                                                                                     {"model", &a.model},
                                                                                     {"effort", &a.effort}}) {
    if (auto e = r->String(k, *out); !e) return Fail(text::GoErrorf("invalid args: %w", e.error()));
  }
  if (auto e = r->Strings("allowedTools", a.allowedTools); !e)
    return Fail(text::GoErrorf("invalid args: %w", e.error()));
  return a;
}

// Only the end is trimmed; leading blanks stay, since indentation has meaning in Markdown.
std::string trimTrailingBlanks(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.pop_back();
  return s;
}

}  // namespace

std::string collapseSpaces(std::string_view s) { return text::Join(text::Fields(s), " "); }

std::string RenderSkillFile(const SkillFileFields& f) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  key(out, "name", f.Name);
  key(out, "description", f.Description);
  // Optional fields are left out when blank instead of being written as empty values.
  if (const std::string color = text::Trimmed(f.Color); !color.empty()) key(out, "color", color);
  if (text::EqualFold(text::Trimmed(f.Invocation), "manual")) key(out, "invocation", "manual");
  // For any other mode these keys are not written at all, even if the fields are set.
  if (f.RunAs == "subagent") {
    key(out, "runAs", "subagent");
    if (const std::string m = text::Trimmed(f.Model); !m.empty()) key(out, "model", m);
    if (const std::string e = text::Trimmed(f.Effort); !e.empty()) key(out, "effort", e);
    if (f.ReadOnly) out << YAML::Key << "read-only" << YAML::Value << true;
    std::vector<std::string> tools;
    for (const std::string& t : f.AllowedTools)
      if (std::string v = text::Trimmed(t); !v.empty()) tools.push_back(std::move(v));
    if (!tools.empty()) {
      // Flow style puts the list in brackets on the key's own line, as in [read_file, grep].
      out << YAML::Key << "allowed-tools" << YAML::Value << YAML::Flow << YAML::BeginSeq;
      for (const std::string& t : tools) scalar(out, t);
      out << YAML::EndSeq;
    }
  }
  out << YAML::EndMap;
  // The emitter leaves no line break at the end, so one is added before the closing marker. The
  // body always ends in exactly one.
  return "---\n" + std::string(out.c_str()) + "\n---\n\n" + trimTrailingBlanks(f.Body) + "\n";
}

std::string InstallSkillTool::Description() const {
  std::string d =
      "Author and save a new skill — a reusable playbook future turns invoke via run_skill (or /<name>). Runnable "
      "immediately this turn; appears in the pinned Skills index on the next launch. ";
  // The text follows the store, so without a workspace the model is not offered a project scope.
  if (store_->HasProjectScope()) {
    d += "'project' (default) writes to <repo>/.quillmot/skills/ (this workspace only); 'global' writes to the "
         "Quillmot home skills directory (every project).";
  } else {
    d += "'global' (only option — no project workspace) writes to the Quillmot home skills directory.";
  }
  return d;
}

std::string InstallSkillTool::Schema() const {
  // The required list only asks that the three keys be present; Execute still has to refuse blank
  // values.
  return R"({"type":"object","properties":{"name":{"type":"string","description":"Identifier — letters/digits/_/-/., 1-64 chars, starts alphanumeric. Becomes the skill folder name under the selected skills directory."},"description":{"type":"string","description":"≤120-char one-liner shown in the pinned Skills index — future agents read it to decide whether to invoke."},"body":{"type":"string","description":"Markdown playbook. For subagent skills, write the subagent's persona/rules — it gets no context besides 'arguments' at runtime."},"scope":{"type":"string","enum":["project","global"],"description":"Where to write. Defaults to project when a workspace exists, else global."},"runAs":{"type":"string","enum":["inline","subagent"],"description":"inline (default) folds the body into the parent turn; subagent spawns an isolated child loop returning only its final answer (use for context-heavy work)."},"model":{"type":"string","description":"Optional model override for runAs=subagent (a configured provider/model name). Ignored otherwise."},"effort":{"type":"string","description":"Optional effort for runAs=subagent (e.g. high, max). Ignored otherwise."},"allowedTools":{"type":"array","items":{"type":"string"},"description":"Optional tool allowlist for runAs=subagent (e.g. ['read_file','grep'])."}},"required":["name","description","body"]})";
}

Result<std::string> InstallSkillTool::Execute(const Context&, std::string_view raw) {
  QM_ASSIGN_OR_RETURN(installArgs a, decodeInstallArgs(raw));
  const std::string name = text::Trimmed(a.name);
  // Runs of blanks and line breaks become single spaces, because the description is shown as one
  // line of the index.
  const std::string description = text::Trimmed(collapseSpaces(a.description));
  if (name.empty()) return Fail(Error::New("install_skill requires a non-empty 'name'"));
  if (description.empty())
    return Fail(
        Error::New("install_skill requires a non-empty 'description' — it is what appears in the Skills index"));
  if (text::TrimSpace(a.body).empty())
    return Fail(Error::New("install_skill requires a non-empty 'body' — the playbook the skill executes"));
  std::string scope = text::Trimmed(a.scope);
  // A missing or unknown scope is not an error: it becomes project when there is a workspace and
  // global otherwise.
  if (scope != "global" && scope != "project") scope = store_->HasProjectScope() ? "project" : "global";
  // Only an explicit "project" can fail here, as the default above never picks it without a
  // workspace.
  if (scope == "project" && !store_->HasProjectScope())
    return Fail(Error::New("install_skill: scope='project' requires a workspace — use scope='global'"));
  // Any value but "subagent" falls back to inline.
  const std::string runAs = text::Trimmed(a.runAs) == "subagent" ? "subagent" : "inline";
  SkillFileFields f;
  f.Name = name;
  f.Description = description;
  f.Body = a.body;
  f.RunAs = runAs;
  f.Model = text::Trimmed(a.model);
  f.Effort = text::Trimmed(a.effort);
  f.AllowedTools = a.allowedTools;
  // Inline skills skip these checks, since RenderSkillFile leaves the fields out of their files.
  if (runAs == "subagent") {
    // A skill file keeps each of these as one list item or one line.
    for (const std::string& t : f.AllowedTools)
      if (t.find(',') != std::string::npos)
        return Fail(Error::New(
            text::Sprintf("install_skill: allowed tool %q holds a comma; give each tool as its own item", t)));
    // Both values are already trimmed, so only a line break in the middle can fail.
    for (auto [label, v] : std::initializer_list<std::pair<const char*, const std::string*>>{{"model", &f.Model},
                                                                                             {"effort", &f.Effort}})
      if (v->find_first_of("\r\n") != std::string::npos)
        return Fail(Error::New(text::Sprintf("install_skill: '%s' must be one line", label)));
  }
  // The file goes under the trimmed name, the same one its front matter carries. If the store
  // reports an error, it is returned and no success record is built.
  QM_ASSIGN_OR_RETURN(std::string path, store_->CreateWithContent(name, scope, RenderSkillFile(f)));
  json::Writer w;
  // The keys are written in alphabetical order. The scope and runAs reported are the resolved
  // values, which may differ from what the call asked for.
  w.BeginObject()
      .KeyString("name", name)
      .KeyString("note", "Callable now via run_skill({name}) or /" + name +
                             ". Appears in the pinned Skills index on the next launch.")
      .Key("ok")
      .Bool(true)
      .KeyString("path", path)
      .KeyString("runAs", runAs)
      .KeyString("scope", scope)
      .EndObject();
  return std::move(w).Finish();
}

}  // namespace qm::skill
