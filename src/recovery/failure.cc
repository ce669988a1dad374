// Which failed results belong to the episode, their class, diagnosis, the
// safe verification retry and the write scope of a call.
#include <algorithm>
#include <array>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "hash/hash.h"
#include "json/decode.h"
#include "json/encode.h"
#include "path/path.h"
#include "recovery/rules.h"
#include "shellparse/shellparse.h"
#include "shellsafe/shellsafe.h"
#include "text/strings.h"

namespace qm::recovery {

namespace {

// Holds the rules that turn a tool call or its result into facts the gate can compare: a
// fingerprint of the call, whether a failure counts and its class, whether a success is diagnosis,
// and which paths a call writes. The functions keep no state of their own. Arguments are JSON
// text, and most readers treat text that is no JSON object as having nothing to offer. Repeat
// detection rests on CallFingerprint, so both sides of a comparison must build it with the same
// preview, which the gate leaves empty.
constexpr std::array kTransientTexts = {
    std::string_view("command timed out"), std::string_view("timed out after"),
    std::string_view("timed out (>"),      std::string_view("context deadline exceeded"),
    std::string_view("deadline exceeded"), std::string_view("execution timeout"),
};

constexpr std::array kPathKeys = {
    "path", "file_path", "file", "target", "destination", "source_path", "destination_path", "old_path", "new_path",
};

// Go decodes arguments into interfaces: every number becomes a double.
void numbersAsDoubles(nlohmann::json& v) {
  // Makes {"n":1} and {"n":1.0} normalise to the same text, so they give one fingerprint.
  if (v.is_number_integer() || v.is_number_unsigned()) {
    v = v.get<double>();
  } else if (v.is_object() || v.is_array()) {
    for (auto& child : v) numbersAsDoubles(child);
  }
}

std::optional<nlohmann::json> decodeObject(std::string_view args) {
  if (text::TrimSpace(args).empty()) return std::nullopt;
  auto doc = json::Decode(args);
  if (!doc || !doc->is_object()) return std::nullopt;
  return std::move(*doc);
}

bool isMultiEdit(std::string_view tool) { return tool == "multi_edit" || tool == "multi-edit"; }

// The "path" of every edit, keys matched regardless of case; none when the
// arguments are not multi-edit arguments.
std::optional<std::vector<std::string>> multiEditPaths(std::string_view args) {
  auto doc = decodeObject(args);
  if (!doc) return std::nullopt;
  const nlohmann::json* edits = json::FindKeyFold(*doc, "edits");
  // No edits is a valid, empty answer; a member of the wrong type makes the whole result nullopt,
  // including paths already collected.
  if (edits == nullptr || edits->is_null()) return std::vector<std::string>{};
  if (!edits->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *edits) {
    if (e.is_null()) continue;
    if (!e.is_object()) return std::nullopt;
    const nlohmann::json* p = json::FindKeyFold(e, "path");
    if (p == nullptr || p->is_null()) continue;
    if (!p->is_string()) return std::nullopt;
    out.push_back(p->get<std::string>());
  }
  return out;
}

}  // namespace

std::string normalizeArgs(std::string_view args) {
  // Decoding and encoding again removes differences in spacing and key order. Text that cannot be
  // decoded is kept as it is, so it still gives a stable fingerprint.
  if (args.empty()) return "";
  auto doc = json::Decode(args);
  if (!doc) return std::string(args);
  numbersAsDoubles(*doc);
  auto out = json::Encode(*doc);
  return out ? std::move(*out) : std::string(args);
}

std::string CallFingerprint(std::string_view tool, std::string_view subject, std::string_view preview,
                            std::string_view args) {
  // The labels keep the fields apart: tool "ab" with no subject hashes differently from tool "a"
  // with subject "b".
  std::string in;
  in += "tool=";
  in += text::TrimSpace(tool);
  in += "\nsubject=";
  in += text::TrimSpace(subject);
  in += "\npreview=";
  in += text::TrimSpace(preview);
  in += "\nargs=";
  in += normalizeArgs(args);
  in += "\n";
  return hash::Sha256Hex(in);
}

bool QualifyingFailure(const agent::RecoveryObservation& o) {
  // These outcomes say nothing about the operation itself and are dropped first, even for a
  // mutating call. After that a mutation or verification counts, a read-only call does not, and
  // anything else needs a tool name.
  if (o.Success || o.Blocked || o.UserRejected || o.ProviderError || o.Cancelled || o.EmptySearch) return false;
  if (o.Mutates || o.Verification) return true;
  if (o.ReadOnly) return false;
  return !text::TrimSpace(o.Tool).empty();
}

bool transientFailureText(std::string_view t) {
  const std::string lower = text::ToLower(text::TrimSpace(t));
  if (lower.empty()) return false;
  return std::any_of(kTransientTexts.begin(), kTransientTexts.end(),
                     [&](std::string_view needle) { return lower.find(needle) != std::string::npos; });
}

FailureClass ClassifyFailure(const agent::RecoveryObservation& o) {
  // Transient wins over the other classes: a verification whose output says "Command timed out" is
  // transient, which also selects the guidance text sent to the model.
  if (transientFailureText(o.ErrSummary) || transientFailureText(o.Output)) return FailureClass(kFailureTransient);
  if (o.Verification) return FailureClass(kFailureVerification);
  if (o.Mutates) return FailureClass(kFailureMutation);
  return FailureClass(kFailureExecution);
}

bool fieldsAreReadOnly(const std::vector<std::string>& fields) {
  auto c = shellsafe::ClassifyReadOnlyFields(fields);
  // A command recognised as read-only can still write through its arguments, so both checks must
  // pass.
  return c.ok && !shellsafe::ArgsMakeReadOnlyCommandWrite(c.program, c.subcommand, c.fields);
}

bool commandIsReadOnly(std::string_view command) {
  auto c = shellsafe::ClassifyReadOnlyCommand(command);
  return c.ok && !shellsafe::ArgsMakeReadOnlyCommandWrite(c.program, c.subcommand, c.fields);
}

bool IsDiagnosticSuccess(const agent::RecoveryObservation& o) {
  if (!o.Success || o.Mutates || o.Verification) return false;
  const std::string_view tool = text::TrimSpace(o.Tool);
  static const std::unordered_set<std::string_view> kReaders = {"read_file", "ls",        "glob",
                                                                "grep",      "codeindex", "code_index"};
  // A listed reader still needs the ReadOnly flag. For bash the flag is not consulted; the parsed
  // command decides.
  if (kReaders.contains(tool)) return o.ReadOnly;
  if (tool == "bash") return commandIsReadOnly(commandFromArgs(o.Args));
  return false;
}

// Collapses whitespace, so "make   test" equals "make test".
std::string normalizeCommand(std::string_view t) { return text::Join(text::Fields(t), " "); }

bool IsSafeVerificationRetry(const FailureEvent* f, const agent::RecoveryProposal& p) {
  // SafeRetryLeft comes from cloneFailureLocked, which sets 1 until the retry is spent and 0
  // afterwards.
  if (f == nullptr || !f->Verification || f->SafeRetryLeft <= 0) return false;
  if (!p.Verification || p.HighRisk || p.ExpandedScope || p.StrategyChanged) return false;
  if (text::TrimSpace(p.Tool) != text::TrimSpace(f->Tool)) return false;
  const std::string a = normalizeCommand(p.Subject), b = normalizeCommand(f->Subject);
  // Subjects decide when both are present, even if other arguments differ. If either is blank, the
  // calls must match by fingerprint.
  if (!a.empty() && !b.empty()) return a == b;
  return CallFingerprint(p.Tool, p.Subject, "", p.Args) == CallFingerprint(f->Tool, f->Subject, "", f->Args);
}

std::string commandFromArgs(std::string_view args) {
  auto doc = decodeObject(args);
  if (!doc) return "";
  auto it = doc->find("command");
  if (it == doc->end() || !it->is_string()) return "";
  return text::Trimmed(it->get<std::string>());
}

std::vector<std::string> uniqueStrings(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& s : in) {
    std::string t = text::Trimmed(s);
    // Keeps the first occurrence, so the order of the input survives.
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<std::string> pathsFromArgs(std::string_view args) {
  auto doc = decodeObject(args);
  if (!doc) return {};
  std::vector<std::string> out;
  for (const char* key : kPathKeys) {
    auto it = doc->find(key);
    if (it == doc->end() || !it->is_string()) continue;
    if (auto v = text::Trimmed(it->get<std::string>()); !v.empty()) out.push_back(std::move(v));
  }
  return uniqueStrings(out);
}

std::vector<std::string> WriteScopePaths(std::string_view tool, std::string_view args, path::PathStyle style) {
  std::vector<std::string> out;
  for (const auto& p : pathsFromArgs(args)) out.push_back(path::Clean(p, style));
  if (isMultiEdit(text::TrimSpace(tool))) {
    if (auto edits = multiEditPaths(args)) {
      for (const auto& p : *edits)
        if (!text::TrimSpace(p).empty()) out.push_back(path::Clean(p, style));
    }
  }
  // Duplicates are removed after cleaning, so "src/./a.cc" and "src/a.cc" count as one path.
  return uniqueStrings(out);
}

bool ScopeExpanded(const FailureEvent* f, const agent::RecoveryProposal& p, path::PathStyle style) {
  if (p.ExpandedScope) return true;
  if (f == nullptr) return false;
  const auto failed = WriteScopePaths(f->Tool, f->Args, style);
  const auto proposed = WriteScopePaths(p.Tool, p.Args, style);
  // Without known paths on both sides there is nothing to compare, and the call is not treated as
  // an expansion.
  if (failed.empty() || proposed.empty()) return false;
  std::unordered_set<std::string> allowed;
  for (const auto& fp : failed) {
    allowed.insert(path::Clean(fp, style));
    allowed.insert(path::Clean(path::Dir(fp, style), style));
  }
  for (const auto& pp : proposed) {
    const std::string clean = path::Clean(pp, style);
    if (allowed.contains(clean) || allowed.contains(path::Clean(path::Dir(clean, style), style))) continue;
    return true;
  }
  return false;
}

}  // namespace qm::recovery
