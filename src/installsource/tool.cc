#include <filesystem>

#include <nlohmann/json.hpp>

#include "installsource/installsource.h"
#include "json/decode.h"
#include "json/record.h"
#include "json/writer.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::installsource {

namespace {

constexpr std::string_view kDescription =
    "Plan, install, or uninstall a Quillmot skill, MCP server, or plugin package from a URL, local file/folder, "
    ".mcp.json, executable, or package name. Two-phase: with apply=false (default) returns a deterministic plan with "
    "per-action risk level and a planId; with apply=true, passing back that planId, it copies/registers skills, "
    "connects/persists MCP servers, or installs plugin packages. An apply without the planId of a plan you have read "
    "installs nothing and returns the plan instead. op='uninstall' removes a previously installed skill, MCP server, "
    "or plugin package by name.";

constexpr std::string_view kSchema =
    R"({"type":"object","properties":{)"
    R"("op":{"type":"string","enum":["install","uninstall"],"description":"Whether to install (default) or uninstall."},)"
    R"("source":{"type":"string","description":"URL, local file/folder path, .mcp.json path, or package name to install from. Ignored when op=uninstall (use name instead)."},)"
    R"("kind":{"type":"string","enum":["auto","skill","mcp","plugin"],"description":"Capability kind. Defaults to auto."},)"
    R"("apply":{"type":"boolean","description":"false (default) only returns an install plan; true performs the planned writes/connects. Ignored for op=uninstall."},)"
    R"("scope":{"type":"string","enum":["project","global"],"description":"Where to persist config or copy skills. MCP installs default to global so every project can use them; project-root .mcp.json imports default to project; skills default to project when a workspace exists, otherwise global."},)"
    R"("mode":{"type":"string","enum":["auto","copy","link","register"],"description":"Skill install mode. auto registers multi-skill roots and copies single skills into the canonical <skill-name>/SKILL.md layout; copy copies skill files/folders; link creates symlinks; register adds a skill root to [skills].paths."},)"
    R"("name":{"type":"string","description":"Optional override for the installed MCP server or single skill name. Required for op=uninstall when removing by name."},)"
    R"("transport":{"type":"string","enum":["auto","stdio","http","sse"],"description":"MCP transport override. URL sources default to http unless --sse-like; package sources default to stdio."},)"
    R"("command":{"type":"string","description":"Optional stdio MCP command override for package/local executable installs."},)"
    R"("args":{"type":"array","items":{"type":"string"},"description":"Optional stdio MCP args override."},)"
    R"("env":{"type":"object","additionalProperties":{"type":"string"},"description":"Environment variables for stdio MCP servers."},)"
    R"("headers":{"type":"object","additionalProperties":{"type":"string"},"description":"HTTP headers for remote MCP servers. Prefer ${VAR} placeholders for secrets."},)"
    R"("tier":{"type":"string","enum":["background","eager"],"description":"Persisted MCP startup tier. Defaults to background."},)"
    R"("replace":{"type":"boolean","description":"Allow replacing an existing MCP config entry with the same name. Skills still refuse to overwrite existing files."},)"
    R"("strict":{"type":"boolean","description":"Skill install strictness. true (default) requires name+description frontmatter; false copies the file as-is (use only for files you trust)."},)"
    R"("planId":{"type":"string","description":"The planId from the plan being applied. Required with apply=true: it proves the plan was read, and its leading risk level (low/medium/high) is what the permission layer decides on."})"
    R"(},"required":[]})";

struct request {
  std::string op, source, kind, scope, mode, name, transport, command, tier, planId;
  std::vector<std::string> args;
  std::map<std::string, std::string> env, headers;
  bool apply = false, replace = false;
  std::optional<bool> strict;
};

Result<request> decode(std::string_view raw) {
  QM_ASSIGN_OR_RETURN(nlohmann::json doc, json::Decode(raw.empty() ? "{}" : raw));
  QM_ASSIGN_OR_RETURN(json::Record r, json::Record::Root(doc, "installsource.request", "installsource.request"));
  request q;
  QM_TRY(r.String("op", q.op));
  QM_TRY(r.String("source", q.source));
  QM_TRY(r.String("kind", q.kind));
  QM_TRY(r.Bool("apply", q.apply));
  QM_TRY(r.String("scope", q.scope));
  QM_TRY(r.String("mode", q.mode));
  QM_TRY(r.String("name", q.name));
  QM_TRY(r.String("transport", q.transport));
  QM_TRY(r.String("command", q.command));
  QM_TRY(r.Strings("args", q.args));
  QM_TRY(r.StringMap("env", q.env));
  QM_TRY(r.StringMap("headers", q.headers));
  QM_TRY(r.String("tier", q.tier));
  QM_TRY(r.Bool("replace", q.replace));
  QM_TRY(r.OptBool("strict", q.strict));
  QM_TRY(r.String("planId", q.planId));
  return q;
}

std::string pick(std::string_view raw, std::initializer_list<std::string_view> known, std::string_view fallback) {
  const std::string v = text::ToLower(text::TrimSpace(raw));
  for (std::string_view k : known)
    if (v == k) return v;
  return std::string(fallback);
}

// The refusal answer: nothing was fetched, run or written.
std::string refusal(const request& q, std::string_view next) {
  json::Writer w;
  w.BeginObject();
  w.KeyBool("ok", false);
  w.KeyString("status", "blocked");
  w.KeyString("op", q.op);
  w.KeyBool("applied", false);
  w.KeyString("source", q.source);
  w.KeyStringOmitEmpty("name", q.op == "uninstall" ? q.name : "");
  w.KeyString("kind", "");
  w.Key("kinds").BeginObject().KeyInt("skill", 0).KeyInt("mcp", 0).KeyInt("plugin", 0).EndObject();
  w.KeyString("scope", pick(q.scope, {"project", "global"}, ""));
  w.KeyString("mode", pick(q.mode, {"copy", "link", "register"}, "auto"));
  w.Key("actions").Null();
  w.KeyString("next", next);
  w.EndObject();
  return std::string(w.View());
}

class installTool : public tool::Tool {
 public:
  explicit installTool(ToolOptions o) : opts_(std::move(o)) {}
  std::string Name() const override { return std::string(kToolName); }
  std::string Description() const override { return std::string(kDescription); }
  bool ReadOnly() const override { return false; }
  std::string Schema() const override { return std::string(kSchema); }

  Result<std::string> Execute(const Context& ctx, std::string_view raw) override {
    if (Error e = ctx.Err()) return Fail(e);
    auto decoded = decode(raw);
    if (!decoded) return Fail(text::GoErrorf("install_source: invalid args: %w", decoded.error()));
    request q = std::move(*decoded);
    q.source = text::Trimmed(q.source);
    if (q.op.empty()) q.op = "install";
    if (q.op != "install" && q.op != "uninstall") {
      return Fail(text::GoErrorf("install_source: op %q is not supported (want install|uninstall)", q.op));
    }
    if (q.op == "install" && q.source.empty()) return Fail(Error::New("install_source requires a non-empty source"));
    if (q.op == "uninstall" && text::TrimSpace(q.name).empty()) {
      return Fail(Error::New("install_source: op=uninstall requires a non-empty name"));
    }
    if (q.op == "uninstall") {
      return refusal(q,
                     "Removing installed sources is not available from this tool in this build. Ask the user to "
                     "remove the entry from their configuration.");
    }
    // Sources are neither fetched nor planned here: an install could only
    // proceed with the user's approval, and without a plan there is nothing
    // the user could approve.
    return refusal(q, opts_.Approval
                          ? "Installing from sources is not available in this build; nothing was fetched, run or "
                            "written. Ask the user to add the skill or MCP server to the configuration themselves."
                          : "Installing needs the user's approval, which this runtime cannot ask for; nothing was "
                            "fetched, run or written. Ask the user to add the skill or MCP server to the "
                            "configuration themselves.");
  }

 private:
  ToolOptions opts_;
};

}  // namespace

tool::ToolPtr NewTool(ToolOptions opts) {
  if (opts.Root.empty()) {
    std::error_code ec;
    opts.Root = std::filesystem::current_path(ec).string();
  }
  std::error_code ec;
  if (auto abs = std::filesystem::absolute(opts.Root, ec); !ec) opts.Root = abs.string();
  return std::make_shared<installTool>(std::move(opts));
}

}  // namespace qm::installsource
