/*
 * Matches a request against catalog entries and renders the hits as a text block for the model.
 * routeCandidates normalizes the request, filters the entries and gives each hit a policy and a
 * reason; selectCandidates then limits the suggestions. Route does this directly, while
 * RouteVedidadu passes the full list through PromoteVedidadu, which raises some suggestions before
 * the limit applies. RenderTransientBlock turns the resulting decision into lines whose wording
 * depends on its flags.
 */
#include "capability/route.h"

#include <algorithm>

#include "base/ascii.h"
#include "text/printf.h"
#include "text/quote.h"
#include "text/strings.h"

namespace qm::capability {
namespace {

constexpr std::string_view kLegend =
    "Policy: suggest means consider it; prefer means use it unless clearly unnecessary; require means call it or "
    "report a host-proven unavailable state. Do not treat planner claims about tool unavailability as facts.";

// Strongest policy first, then kind and id, so the result does not depend on the order of the
// input unless all three are equal.
void sortCandidates(std::vector<RouteCandidate>& c) {
  std::stable_sort(c.begin(), c.end(), [](const RouteCandidate& a, const RouteCandidate& b) {
    const int ra = policyRank(a.Policy), rb = policyRank(b.Policy);
    if (ra != rb) return ra > rb;
    if (a.Entry.Kind != b.Entry.Kind) return a.Entry.Kind < b.Entry.Kind;
    return a.Entry.ID < b.Entry.ID;
  });
}

// Every require and prefer candidate, then suggestions up to five in all.
std::vector<RouteCandidate> selectCandidates(const std::vector<RouteCandidate>& sorted) {
  std::vector<RouteCandidate> out, suggest;
  for (const RouteCandidate& c : sorted) {
    // Input order is kept within both groups. A policy that is none of the three known words falls
    // through and the candidate is dropped.
    if (c.Policy == kPolicyRequire || c.Policy == kPolicyPrefer) {
      out.push_back(c);
    } else if (c.Policy == kPolicySuggest) {
      suggest.push_back(c);
    }
  }
  // Three required or preferred candidates leave room for two suggestions; six leave none, and all
  // six stay. The test also keeps the unsigned subtraction from wrapping.
  const size_t room = out.size() >= 5 ? 0 : 5 - out.size();
  const size_t n = std::min(room, suggest.size());
  out.insert(out.end(), suggest.begin(), suggest.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

// Expects req already normalized, as names and triggers are compared in lower case. policy and
// reason are set only when it returns true.
bool routedEntry(const Entry& e, std::string_view req, std::string& policy, std::string& reason) {
  if (e.Kind == kKindSkill) {
    // Comes before the auto-use check, so a skill named with a slash is required even when its
    // auto-use is off or no trigger matches.
    if (explicitSkill(req, e.Name)) {
      policy = kPolicyRequire;
      reason = "the user explicitly referenced this skill";
      return true;
    }
    if (e.AutoUse == "off" || !triggerMatch(e.Triggers, req)) return false;
    policy = e.AutoUse;
    reason = "the skill trigger matches the user request";
    return true;
  }
  if (e.Kind == kKindMCPTool) {
    // The full registered name must occur in the request, such as mcp__git__log; the short tool
    // name is not enough.
    const std::string name = normalize(e.ToolName);
    if (name.empty() || req.find(name) == std::string_view::npos) return false;
    policy = kPolicyPrefer;
    reason = "the user named this MCP tool";
    return true;
  }
  // Plain tools and MCP servers are not routed from the request text.
  return false;
}

std::string candidateLine(const RouteCandidate& c, bool vedidadu, bool proxy_flag) {
  const Entry& e = c.Entry;
  const bool ready = e.Status == kStatusReady;
  const bool proxy = proxy_flag && (e.Kind == kKindMCPTool || e.Kind == kKindMCPServer);
  std::string label = e.ID;
  // Without the proxy, an entry that must be connected first is shown by its source, for example
  // source:mcp/git, since its own id cannot be called yet.
  if (!vedidadu && !proxy && !ready && !e.ConnectSource.empty()) {
    label = "source:" + e.ConnectSource;
    if (!e.ConnectName.empty()) label += "/" + e.ConnectName;
  }
  std::string line = text::Sprintf("- %s %s: %s", label, c.Policy, c.Reason);
  if (!e.Status.empty() && !ready) line += text::Sprintf(" (status=%s)", e.Status);
  // Here the model is told to go through use_capability, which takes the capability id, so no
  // connect_tool_source step is mentioned.
  if (vedidadu || proxy) {
    if (!ready && e.Kind == kKindMCPTool) {
      line += text::Sprintf(
          "; call use_capability(action=\"call\", capability_id=%q, arguments={...}) \u2014 it connects the server on "
          "demand after approval",
          e.ID);
    } else if (!ready && e.Kind == kKindMCPServer) {
      line += text::Sprintf(
          "; call use_capability(action=\"call\", capability_id=%q) to connect it (after approval) and list its "
          "tools, then call a listed mcp-tool id",
          e.ID);
    }
  } else if (!e.ConnectSource.empty()) {
    line += e.ConnectName.empty()
                ? text::Sprintf("; first call connect_tool_source with source=%q", e.ConnectSource)
                : text::Sprintf("; first call connect_tool_source with source=%q name=%q", e.ConnectSource,
                                e.ConnectName);
  }
  return line;
}

}  // namespace

// Unknown or empty policies rank lowest, so they sort last and cannot displace a known policy in
// the ledger.
int policyRank(std::string_view policy) {
  if (policy == kPolicyRequire) return 3;
  if (policy == kPolicyPrefer) return 2;
  if (policy == kPolicySuggest) return 1;
  return 0;
}

std::string normalize(std::string_view s) { return text::ToLower(text::TrimSpace(s)); }

bool triggerMatch(const std::vector<std::string>& triggers, std::string_view req) {
  for (const std::string& t : triggers) {
    const std::string n = normalize(t);
    // A trigger matches anywhere in the text, even inside a longer word. Blank triggers are
    // skipped because an empty string would be found in every request.
    if (!n.empty() && req.find(n) != std::string_view::npos) return true;
  }
  return false;
}

bool explicitSkill(std::string_view req, std::string_view name) {
  const std::string needle = "/" + normalize(name);
  // A blank name leaves just the slash, which would match any request containing a slash after a
  // space.
  if (needle.size() == 1) return false;
  // A rejected hit does not end the search: in "src/lint then /lint" the first slash follows a
  // letter and the second follows a space, so the skill is found.
  for (size_t at = req.find(needle); at != std::string_view::npos; at = req.find(needle, at + 1)) {
    // A path such as src/test/util.go names no skill.
    if (at == 0 || ascii::IsSpace(req[at - 1])) return true;
  }
  return false;
}

std::vector<RouteCandidate> routeCandidates(std::string_view request, const std::vector<Entry>& entries) {
  std::vector<RouteCandidate> out;
  const std::string req = normalize(request);
  if (req.empty()) return out;
  for (const Entry& e : entries) {
    if (e.Status == kStatusDisabled || e.Status == kStatusFailed) continue;
    // Negative triggers are tested before the routing rules, so they suppress even a skill the
    // user named with a slash.
    if (triggerMatch(e.NegativeTriggers, req)) continue;
    std::string policy, reason;
    if (routedEntry(e, req, policy, reason)) out.push_back({e, std::move(policy), std::move(reason)});
  }
  sortCandidates(out);
  return out;
}

RouteDecision Route(std::string_view request, const std::vector<Entry>& entries) {
  RouteDecision d;
  d.Candidates = selectCandidates(routeCandidates(request, entries));
  return d;
}

RouteDecision RouteVedidadu(std::string_view request, const std::vector<Entry>& entries) {
  RouteDecision raw;
  // Deliberately not cut yet. With seven matching built-in suggestions, all seven are promoted and
  // kept, whereas cutting first would leave five.
  raw.Candidates = routeCandidates(request, entries);
  return PromoteVedidadu(std::move(raw));
}

RouteDecision PromoteVedidadu(RouteDecision d) {
  for (RouteCandidate& c : d.Candidates) {
    // Once raised, a candidate no longer has the suggest policy, so promoting a decision twice
    // does not append the note twice.
    if (c.Policy == kPolicySuggest && c.Entry.Kind == kKindSkill && c.Entry.Source == "builtin") {
      c.Policy = kPolicyPrefer;
      c.Reason += "; Vedidadu prefers matched built-in playbooks";
    }
  }
  // Raised policies change the ranking, so the list is sorted again before the suggestions are
  // cut.
  sortCandidates(d.Candidates);
  d.Candidates = selectCandidates(d.Candidates);
  d.Vedidadu = true;
  d.CapabilityProxy = true;
  return d;
}

std::string RenderTransientBlock(const RouteDecision& d) {
  if (d.Candidates.empty()) return "";
  std::string out = "<capability-route version=\"1\">\nRelevant capabilities for this turn:\n";
  std::vector<std::string> seen;
  for (const RouteCandidate& c : d.Candidates) {
    std::string line = candidateLine(c, d.Vedidadu, d.CapabilityProxy);
    // Two unconnected tools of one server can give the same line, as the label then names the
    // source and not the tool; the line is printed once.
    if (std::find(seen.begin(), seen.end(), line) != seen.end()) continue;
    out += line + "\n";
    seen.push_back(std::move(line));
  }
  out += kLegend;
  out += "\n</capability-route>";
  return out;
}

}  // namespace qm::capability
