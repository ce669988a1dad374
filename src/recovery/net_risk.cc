// Commands that talk to servers: an HTTP client is high risk when it sends
// data or uses a method other than GET, HEAD or OPTIONS; gh when its group
// and subcommand change something on the server.
#include <algorithm>
#include <array>
#include <initializer_list>

#include "recovery/rules.h"
#include "recovery/rules_internal.h"
#include "text/strings.h"

namespace qm::recovery {

namespace {

using internal::Args;
using internal::has;
using internal::hasAny;
using internal::hasGlobalInstallFlag;
using internal::oneOf;

// Twenty names for twenty slots: a missing one would leave an empty string that an empty argument
// matches. A name added here also needs a branch in ghCommandHighRisk, or it falls through to
// false there.
constexpr std::array<std::string_view, 20> kGhGroups = {
    "api",   "pr",    "issue", "repo",  "release",   "workflow", "run",    "secret",  "variable", "label",
    "gist",  "ssh-key", "gpg-key", "cache", "auth", "alias",    "config", "extension", "project", "codespace",
};

// Compares upper case only, so callers pass the method through ToUpper first; "get" as typed would
// count as unsafe.
bool safeMethod(std::string_view m) { return m == "GET" || m == "HEAD" || m == "OPTIONS"; }

bool startsWithOneOf(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return s.starts_with(p); });
}

// -d, -F and -T, alone or with their value glued on; the case counts.
bool curlDataShort(std::string_view w) {
  // Lower case would not do here: in curl -D, -f and -t are other options that send no body.
  // Matching by prefix takes in glued values such as "-dname=x".
  for (std::string_view o : {"-d", "-F", "-T"})
    if (w.starts_with(o)) return true;
  return false;
}

}  // namespace

bool curlCommandHighRisk(const std::vector<std::string>& words) {
  // Holds the last method named. It is judged after the loop because a later option replaces an
  // earlier one: "-XPOST -X GET" ends as GET and gives false.
  std::string method;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    const std::string lower = text::ToLower(w);
    // The short form keeps its case, since curl's -x sets a proxy.
    if (w == "-X" || lower == "--request") {
      // An option without its value cannot be judged, so it counts as high risk.
      if (i + 1 >= words.size()) return true;
      method = text::ToUpper(words[i + 1]);
      continue;
    }
    if (w.starts_with("-X") && w.size() > 2) {
      method = text::ToUpper(std::string_view(w).substr(2));
      continue;
    }
    if (lower.starts_with("--request=")) {
      method = text::ToUpper(std::string_view(w).substr(10));
      continue;
    }
    // Data settles the matter whatever the method: "-X GET -d a=1" is still high risk.
    if (curlDataShort(w)) return true;
    if (oneOf(lower, {"--data", "--data-ascii", "--data-binary", "--data-raw", "--data-urlencode", "--json", "--form",
                      "--form-string", "--upload-file"})) {
      return true;
    }
    // The "=" belongs to each prefix. Without it "--form-escape", which sends nothing, would match
    // "--form".
    if (startsWithOneOf(lower, {"--data=", "--data-ascii=", "--data-binary=", "--data-raw=", "--data-urlencode=",
                                "--json=", "--form=", "--form-string=", "--upload-file="})) {
      return true;
    }
  }
  return !method.empty() && !safeMethod(method);
}

bool wgetCommandHighRisk(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--post-data" || a == "--post-file" || a.starts_with("--post-data=") || a.starts_with("--post-file=")) {
      return true;
    }
    if (a == "--method") {
      if (i + 1 >= args.size()) return true;
      return !safeMethod(text::ToUpper(args[i + 1]));
    }
    // "--method=" is 9 characters long, so "--method=put" leaves "put", which becomes PUT and
    // gives true.
    if (a.starts_with("--method=")) return !safeMethod(text::ToUpper(std::string_view(a).substr(9)));
  }
  return false;
}

bool httpCommandHighRisk(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    // Any word equal to one of these methods counts, in either case, so "post" and "POST" both
    // match.
    if (oneOf(text::ToUpper(a), {"PUT", "POST", "PATCH", "DELETE", "PURGE", "LOCK", "UNLOCK", "CONNECT"})) return true;
    if (a == "--raw" || a == "--form" || a.starts_with("--raw=")) return true;
    if (a.starts_with("-") || a.find("://") != std::string::npos) continue;
    // "page==2" is a query parameter and sends no body. A word that also holds ":=" or "@" is not
    // taken for one: in "v:=[\"a==b\"]" the "==" is part of a JSON value, and the word goes on to
    // count as data.
    const bool query = a.find("==") != std::string::npos && a.find(":=") == std::string::npos &&
                       a.find('@') == std::string::npos;
    if (query) continue;
    if (a.find('=') != std::string::npos || a.find('@') != std::string::npos) return true;
  }
  return false;
}

// The first word that equals a group name is the group, so flags ahead of it are passed over:
// "--repo o/r pr merge 5" gives "pr" with "merge" and "5". An empty group means that no word
// matched.
std::pair<std::string, std::vector<std::string>> ghCommandGroup(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (std::find(kGhGroups.begin(), kGhGroups.end(), args[i]) != kGhGroups.end()) {
      return {args[i], Args(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end())};
    }
  }
  return {"", {}};
}

bool ghAPICommandHighRisk(const std::vector<std::string>& args) {
  std::string method;
  // Remembers that a field or input was given. It matters only when no method is named.
  bool field = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-x" || a == "--method") {
      if (i + 1 >= args.size()) return true;
      method = text::ToUpper(args[i + 1]);
      continue;
    }
    if (a.starts_with("-x") && a.size() > 2) {
      method = text::ToUpper(std::string_view(a).substr(2));
    } else if (a.starts_with("--method=")) {
      method = text::ToUpper(std::string_view(a).substr(9));
    } else if (oneOf(a, {"-f", "--raw-field", "--field", "--input"}) || (a.starts_with("-f") && a.size() > 2) ||
               startsWithOneOf(a, {"--raw-field=", "--field=", "--input="})) {
      field = true;
    }
  }
  // gh api sends GET by default but switches to POST once fields are added, so a field alone is
  // high risk. A named method outweighs that: with "--method=GET" the fields go into the query,
  // and the answer is false.
  if (method.empty()) return field;
  return !safeMethod(method);
}

bool ghCommandHighRisk(const std::vector<std::string>& args) {
  auto [group, rest] = ghCommandGroup(args);
  // Without a known group there is no subcommand to judge, and the command counts as low risk.
  if (group.empty()) return false;
  if (group == "pr") return hasAny(rest, {"create", "close", "comment", "edit", "merge", "ready", "reopen", "review"});
  if (group == "issue") {
    return hasAny(rest, {"create", "close", "comment", "delete", "edit", "reopen", "transfer", "pin", "unpin", "lock",
                         "unlock"});
  }
  if (group == "repo") return hasAny(rest, {"create", "delete", "archive", "edit", "fork", "rename", "sync"});
  if (group == "release") return hasAny(rest, {"create", "delete", "edit", "upload"});
  if (group == "workflow") return hasAny(rest, {"run", "enable", "disable"});
  if (group == "run") return hasAny(rest, {"cancel", "delete", "rerun"});
  if (group == "secret" || group == "variable") return hasAny(rest, {"set", "delete"});
  if (group == "label") return hasAny(rest, {"create", "delete", "edit", "clone"});
  if (group == "gist") return hasAny(rest, {"create", "delete", "edit"});
  if (group == "ssh-key" || group == "gpg-key") return hasAny(rest, {"add", "delete"});
  if (group == "cache") return hasAny(rest, {"delete"});
  if (group == "auth") return hasAny(rest, {"login", "logout", "refresh", "setup-git", "switch"});
  if (group == "alias") return hasAny(rest, {"set", "delete"});
  if (group == "config") return hasAny(rest, {"set", "clear"});
  if (group == "extension") return hasAny(rest, {"install", "remove", "upgrade", "create"});
  // The test is turned round for these two: the list names what only reads, and the rest is high
  // risk. "project item-add" is therefore high without being listed.
  if (group == "project" || group == "codespace") return !hasAny(rest, {"list", "view", "status", "logs"});
  if (group == "api") return ghAPICommandHighRisk(rest);
  return false;
}

}  // namespace qm::recovery
