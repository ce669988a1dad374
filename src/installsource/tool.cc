/*
 * Turns one JSON tool call into a plan, an install or an uninstall, and answers in JSON. Execute
 * decodes and normalizes the arguments and passes an uninstall straight to toolState. An install
 * is planned anew on each call and given an id; with apply set, it then goes through the id check
 * and the host's approval before executeApply runs the actions. Outcomes such as blocked, denied
 * or partial come back as responses with a next step, while bad arguments and an id that no longer
 * matches are errors. NewTool settles the paths and callbacks that these calls share.
 */
#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "config/storage.h"
#include "gitcmd/gitcmd.h"
#include "installsource/internal.h"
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

// The adjacent raw literals join into one JSON object, so every property except the last needs its
// trailing comma. A closing parenthesis directly before a double quote would end a literal early.
// Property names must match those read in decode, which takes the enum fields as plain strings and
// does not check their values.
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

// The first field that cannot be read ends decoding with its error. Defaults and allowed values
// are left to Execute.
Result<request> decode(std::string_view raw) {
  // Empty text is not valid JSON, so a call without arguments is read as an empty object.
  QM_ASSIGN_OR_RETURN(nlohmann::json doc, json::Decode(raw.empty() ? "{}" : raw));
  QM_ASSIGN_OR_RETURN(json::Record r, json::Record::Root(doc, "installsource.request", "installsource.request"));
  request q;
  StringMap env, headers;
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
  QM_TRY(r.StringMap("env", env));
  QM_TRY(r.StringMap("headers", headers));
  QM_TRY(r.String("tier", q.tier));
  QM_TRY(r.Bool("replace", q.replace));
  // Read as optional so that a missing strict can be told from an explicit false; the schema
  // states true as the default.
  QM_TRY(r.OptBool("strict", q.strictFlag));
  QM_TRY(r.String("planId", q.planId));
  // An empty object is treated like a missing one: env and headers keep their initial state.
  if (!env.empty()) q.env = std::move(env);
  if (!headers.empty()) q.headers = std::move(headers);
  return q;
}

// Runs every action's clean-up once on the way out of a call.
struct cleanups {
  // Held by reference, so the vector must outlive this object. install declares it after the plan
  // result, and since locals are destroyed in reverse order, the clean-ups run while the actions
  // still exist.
  std::vector<action>& acts;
  // Runs on every return path, errors included. Each callback is taken out of its action before it
  // is called, so it cannot run a second time from there.
  ~cleanups() {
    for (action& a : acts)
      if (auto c = std::exchange(a.cleanup, nullptr)) c();
  }
};

class installTool : public tool::Tool {
 public:
  explicit installTool(toolState s) : s_(std::move(s)) {}
  std::string Name() const override { return std::string(kToolName); }
  std::string Description() const override { return std::string(kDescription); }
  bool ReadOnly() const override { return false; }
  std::string Schema() const override { return std::string(kSchema); }

  Result<std::string> Execute(const Context& ctx, std::string_view raw) override {
    if (Error e = ctx.Err()) return Fail(e);
    auto decoded = decode(raw);
    if (!decoded) return Fail(text::GoErrorf("install_source: invalid args: %w", decoded.error()));
    request q = std::move(*decoded);
    // Trimmed before the empty test and before install takes its copy, so surrounding spaces
    // neither pass for a source nor affect the plan id.
    q.source = text::Trimmed(q.source);
    if (q.op.empty()) q.op = "install";
    if (q.op != "install" && q.op != "uninstall") {
      return Fail(text::GoErrorf("install_source: op %q is not supported (want install|uninstall)", q.op));
    }
    if (q.op == "install" && q.source.empty()) return Fail(Error::New("install_source requires a non-empty source"));
    if (q.op == "uninstall" && text::TrimSpace(q.name).empty()) {
      return Fail(Error::New("install_source: op=uninstall requires a non-empty name"));
    }
    // Normalizing here, before install copies the request, lets the plan and its id work from the
    // same normalized values.
    q.kind = normalizeKind(q.kind);
    std::tie(q.scope, q.scopeExplicit) = normalizeScope(q.scope);
    q.mode = normalizeMode(q.mode);
    q.transport = normalizeTransport(q.transport);
    if (!text::TrimSpace(q.tier).empty()) {
      auto [tier, known] = normalizeTier(q.tier);
      // An unknown tier stays as typed and is not rejected at this point; a blank one becomes
      // empty.
      if (known) q.tier = tier;
    } else {
      q.tier.clear();
    }
    // Uninstall leaves before any planning, so apply and planId are not looked at here.
    if (q.op == "uninstall") return s_.executeUninstall(q);
    return install(ctx, std::move(q));
  }

 private:
  // A plan call and an apply call build the plan in the same way and differ only in what follows.
  // The actions are carried out in executeApply alone; the other paths return before it.
  Result<std::string> install(const Context& ctx, request q) const {
    const request asGiven = q;  // the plan id hashes the source before any rewriting
    planResult p = s_.plan(ctx, q);
    // Clean-up waits until the call ends, after executeApply is done with the actions. It also
    // runs when planning failed or the plan was only shown.
    cleanups release{p.actions};
    if (p.err) {
      // An incompatible plugin is reported as a blocked response that keeps the plan's warnings.
      // Any other planning error fails the call.
      if (Is(p.err, ErrPluginIncompatible)) {
        response r = base(q, asGiven);
        r.status = "blocked";
        r.kind = "plugin";
        r.scope = q.scope;
        r.warnings = p.warnings;
        r.error = p.err.Message();
        r.next = "Choose a plugin that exports a supported skill, command, agent, hook, or MCP server.";
        return responseJSON(r);
      }
      return Fail(p.err);
    }
    // Taken before the actions receive a status, error or next step, so those later changes cannot
    // alter the id.
    const std::string id = computePlanID(asGiven, p.actions);
    // Returning here also guarantees executeApply at least one action; otherwise zero of zero done
    // would count as success.
    if (p.actions.empty()) {
      response r = base(q, asGiven);
      r.status = "blocked";
      r.scope = q.scope;
      r.planId = id;
      r.warnings = p.warnings;
      r.next = "No installable Quillmot skill, MCP server, or plugin package was detected. Ask the user for a "
               "direct SKILL.md, skill root, .mcp.json, plugin manifest, MCP endpoint, or package name.";
      return responseJSON(r);
    }
    // When an approved plan is required, an apply without an id falls through to the plan
    // response, which hands the caller the id to send back. When it is not required, an empty id
    // is accepted and the apply goes ahead.
    const bool missing = q.apply && s_.requireApprovedPlan && text::TrimSpace(q.planId).empty();
    if (q.apply && !missing) {
      // The plan was rebuilt a moment ago, so a different id means that the request or its actions
      // no longer match the plan the id came from. Nothing has been applied at this point.
      if (!q.planId.empty() && q.planId != id) {
        return Fail(newErr(ErrHostDenied,
                           text::Sprintf("planId mismatch (got %s, expected %s); re-plan and re-approve", q.planId, id)));
      }
      // The host is asked after the id check, so it decides on the actions that are about to run.
      // Without a callback this step is skipped. A denial is returned as a response, not an error,
      // so the caller still sees which actions were turned down.
      if (s_.approval) {
        std::vector<std::string> shown;
        for (const action& a : p.actions) shown.push_back(actionJSON(a, true));
        if (Error e = s_.approval(shown)) {
          response r = base(q, asGiven);
          r.status = "denied";
          r.scope = commonActionScope(p.actions);
          r.planId = id;
          r.actions = publicActions(p.actions);
          r.warnings = p.warnings;
          r.warnings.push_back("host approval was denied: " + e.Message());
          r.next = "Ask the user to confirm, or run with a less risky plan (e.g. lower scope, fewer actions).";
          return responseJSON(r);
        }
      }
      return executeApply(ctx, q, asGiven, id, p);
    }
    // Reached by plan-only calls and by an apply that lacks a required id; the two differ only in
    // the next text.
    for (action& a : p.actions) a.status = "planned";
    response r = base(q, asGiven);
    r.ok = true;
    r.status = "planned";
    r.scope = commonActionScope(p.actions);
    r.planId = id;
    r.actions = publicActions(p.actions);
    r.warnings = p.warnings;
    r.next = missing ? "Nothing was installed: apply=true must carry the planId of a plan that has been reviewed. Read "
                       "this plan (especially each action's riskLevel), then call install_source again with "
                       "apply=true and this planId."
                     : "Review the plan (especially each action's riskLevel). Call install_source again with "
                       "apply=true and the same planId to install.";
    return responseJSON(r);
  }

  // A failed action neither stops the later ones nor undoes the earlier ones, so the result can be
  // mixed. Errors are recorded on the action, and a response is returned in every case.
  std::string executeApply(const Context& ctx, const request& q, const request& asGiven, const std::string& id,
                           planResult& p) const {
    request withID = q;
    // Actions receive the computed id even when the caller sent none.
    withID.planId = id;
    std::vector<std::string> warnings = p.warnings;
    int done = 0;
    for (action& a : p.actions) {
      if (auto res = s_.apply(ctx, a, withID); !res) {
        a.status = "failed";
        a.error = res.error().Message();
        // A next step already set on the action takes precedence over the general one derived from
        // the error.
        if (a.next.empty()) a.next = nextForError(res.error());
      } else {
        a.status = "done";
        ++done;
        // Only completed actions add their warnings to the response's own list.
        warnings.insert(warnings.end(), a.warnings.begin(), a.warnings.end());
      }
    }
    response r = base(q, asGiven);
    const int n = static_cast<int>(p.actions.size());
    r.ok = done == n;
    // With three actions, three done gives "done", two give "partial" with ok false, and none
    // gives "failed".
    r.status = done == n ? "done" : done > 0 ? "partial" : "failed";
    r.next = done == n   ? "Installed and verified."
             : done > 0 ? "Some actions succeeded; the failed ones are listed in actions[].status=failed. Re-plan "
                          "those and retry."
                        : "No action succeeded. Fix the first failed action[] entry and retry install_source with "
                          "apply=true.";
    // Says that an apply was attempted, so it is true even when every action failed.
    r.applied = true;
    r.scope = commonActionScope(p.actions);
    r.planId = id;
    r.actions = publicActions(p.actions);
    r.warnings = std::move(warnings);
    return responseJSON(r);
  }

  // The source is shown as the caller gave it, since planning may rewrite q.source. The mode comes
  // from q and so shows any change made by planning.
  static response base(const request& q, const request& asGiven) {
    response r;
    r.op = q.op;
    r.source = asGiven.source;
    r.mode = q.mode;
    return r;
  }

  toolState s_;
};

}  // namespace

// An unset or empty variable leaves the option unchanged. Call this before NewTool, which copies
// the three addresses into its state.
void GitHubHostsFromEnvironment(ToolOptions& o) {
  if (const char* v = std::getenv("QUILLMOT_GITHUB_WEB_URL"); v && *v) o.GitHubWeb = v;
  if (const char* v = std::getenv("QUILLMOT_GITHUB_RAW_URL"); v && *v) o.GitHubRaw = v;
  if (const char* v = std::getenv("QUILLMOT_GITHUB_API_URL"); v && *v) o.GitHubAPI = v;
}

tool::ToolPtr NewTool(ToolOptions opts) {
  namespace fs = std::filesystem;
  toolState s;
  s.root = opts.Root;
  std::error_code ec;
  // An empty root means the current directory. The result is made absolute and normalized, and
  // trailing slashes are removed because isLinkTargetSafe appends its own: "/work/" would become
  // "/work//" and match nothing. A root of "/" is kept.
  if (s.root.empty()) s.root = fs::current_path(ec).string();
  if (!s.root.empty())
    if (auto abs = fs::absolute(s.root, ec); !ec) s.root = abs.lexically_normal().string();
  while (s.root.size() > 1 && s.root.back() == '/') s.root.pop_back();
  s.home = opts.Home;
  // HOME is consulted only when the caller gave no home.
  if (s.home.empty())
    if (const char* h = std::getenv("HOME")) s.home = h;
  // An explicit Quillmot home wins, then .quillmot under an explicit home. The storage setting is
  // asked only when neither was given, so a caller that passes its own home is not redirected by
  // it.
  if (!opts.QuillmotHome.empty()) {
    s.quillmotHome = opts.QuillmotHome;
  } else if (!opts.Home.empty()) {
    s.quillmotHome = (fs::path(opts.Home) / ".quillmot").string();
  } else {
    s.quillmotHome = config::storageRootDir("home");
    // Last resort: .quillmot under the HOME value. If that is missing too, the path stays empty
    // and skillInstallRoot refuses global scope.
    if (s.quillmotHome.empty() && !s.home.empty()) s.quillmotHome = (fs::path(s.home) / ".quillmot").string();
  }
  s.proxy = std::move(opts.Proxy);
  s.connectMCP = std::move(opts.ConnectMCP);
  s.onDisconnect = std::move(opts.OnDisconnect);
  s.approval = std::move(opts.Approval);
  s.requireApprovedPlan = opts.RequireApprovedPlan;
  s.githubWeb = opts.GitHubWeb;
  s.githubRaw = opts.GitHubRaw;
  s.githubAPI = opts.GitHubAPI;
  s.createSymlink = makePluginSymlink;
  // A probe supplied by the caller replaces the real git check; without one, gitcmd::Available is
  // used.
  s.gitAvailable = opts.GitAvailable ? std::move(opts.GitAvailable) : std::function<bool()>(gitcmd::Available);
  return std::make_shared<installTool>(std::move(s));
}

}  // namespace qm::installsource
