/*
 * Finds the Go tests that an edit deleted or altered, and picks lines of a change that a later
 * output can be searched for. For the tests, both texts are parsed into maps from name to body
 * signature, and the maps are compared. For the lines, each text is reduced to distinct lines,
 * sampled down to a limit and later sought as plain substrings. The ledger's own query at the end
 * gathers the test names stored on its receipts.
 */
#include "evidence/criteria.h"

#include <algorithm>
#include <unordered_set>

#include "evidence/ledger.h"
#include "text/strings.h"

namespace qm::evidence {

namespace {

constexpr size_t kSampleLimit = 64;

std::vector<std::string> Sample(std::vector<std::string> lines) {
  if (lines.size() <= kSampleLimit) return lines;
  std::vector<std::string> out;
  out.reserve(kSampleLimit);
  // With more than 64 lines the indexes strictly increase and stay below the size, so no line is
  // taken twice. With 130 lines, k = 1 picks index 2 and k = 63 picks index 127.
  for (size_t k = 0; k < kSampleLimit; k++) out.push_back(lines[k * lines.size() / kSampleLimit]);
  return out;
}

// Writes a node before its children. The letter tags keep an identifier apart from an operator or
// literal, and no positions are written, so a changed line number alone does not alter the
// signature.
void AppendSignature(const goparse::Node& n, std::string& out) {
  if (n.Kind == "Ident") {
    out += "i:" + n.Text + ";";
  } else if (n.Kind == "BinaryExpr") {
    out += "o:" + n.Text + ";";
  } else if (n.Kind == "UnaryExpr") {
    out += "u:" + n.Text + ";";
  } else if (n.Kind == "BasicLit") {
    out += "l:" + n.Text + ";";
  } else {
    // Assignment, inc/dec and branch tokens are deliberately left out.
    out += n.Kind + ";";
  }
  for (const auto& c : n.Children) AppendSignature(c, out);
}

}  // namespace

bool isTestFunctionName(std::string_view name) {
  for (std::string_view prefix : {"Test", "Benchmark", "Fuzz", "Example"}) {
    // None of the prefixes starts another one, so the first match settles the answer.
    if (!name.starts_with(prefix)) continue;
    if (name.size() == prefix.size()) return true;
    // Where char is signed, bytes from 0x80 up are negative; the cast makes the range test below
    // work.
    const auto c = static_cast<unsigned char>(name[prefix.size()]);
    // Lower-casing changes upper-case ASCII; any non-ASCII lead byte counts too.
    return (c >= 'A' && c <= 'Z') || c >= 0x80;
  }
  return false;
}

std::string bodySignature(const goparse::Node& body) {
  std::string out;
  AppendSignature(body, out);
  return out;
}

std::optional<std::map<std::string, std::string>> testFunctionBodies(std::string_view source) {
  auto file = goparse::ParseFile(source);
  if (!file) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& fd : file->Funcs) {
    // A function without a body has no signature, and the Body test must come before the
    // dereference below.
    if (fd.HasReceiver || !fd.Body || !isTestFunctionName(fd.Name)) continue;
    out[fd.Name] = bodySignature(*fd.Body);
  }
  return out;
}

std::vector<std::string> RewrittenTestCriteria(std::string_view path, std::string_view old_text,
                                               std::string_view new_text) {
  if (!text::ToLower(path).ends_with("_test.go")) return {};
  auto before = testFunctionBodies(old_text);
  if (!before) return {};
  auto after = testFunctionBodies(new_text);
  // Treating unparsable new text as an empty map would report every old test as deleted.
  if (!after) return {};
  std::vector<std::string> out;
  // Only names from the old text are walked, so a test that the edit adds is not reported.
  for (const auto& [name, sig] : *before) {
    auto it = after->find(name);
    if (it == after->end() || it->second != sig) out.push_back(name);
  }
  return out;  // the map keeps byte order
}

std::vector<std::string> distinctLines(std::string_view in) {
  std::string t;
  t.reserve(in.size());
  for (size_t k = 0; k < in.size(); k++) {
    // Only a carriage return directly before a newline is dropped; a lone one stays part of its
    // line.
    if (in[k] == '\r' && k + 1 < in.size() && in[k + 1] == '\n') continue;
    t.push_back(in[k]);
  }
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (std::string_view line : text::Split(t, "\n")) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (line.empty()) continue;
    std::string l(line);
    // The set keeps its own copy, so moving l into the result afterwards does not disturb it.
    if (seen.insert(l).second) out.push_back(std::move(l));
  }
  return out;
}

std::vector<std::string> ChangedLines(std::string_view old_text, std::string_view new_text) {
  const auto before = distinctLines(old_text);
  const auto after = distinctLines(new_text);
  const std::unordered_set<std::string> in_before(before.begin(), before.end());
  const std::unordered_set<std::string> in_after(after.begin(), after.end());
  std::vector<std::string> out;
  // Membership is all that counts: a line that only moved, or now occurs twice, is in both sets
  // and is left out.
  for (const auto& l : after) {
    if (!in_before.contains(l)) out.push_back(l);
  }
  for (const auto& l : before) {
    if (!in_after.contains(l)) out.push_back(l);
  }
  return Sample(std::move(out));
}

std::vector<std::string> ContentLines(std::string_view text) { return Sample(distinctLines(text)); }

std::string WithoutCarriageReturns(std::string_view output) {
  std::string out;
  out.reserve(output.size());
  for (size_t k = 0; k < output.size(); k++) {
    if (output[k] == '\r' && k + 1 < output.size() && output[k + 1] == '\n') continue;
    out.push_back(output[k]);
  }
  return out;
}

bool NormalizedOutputShowsLines(std::string_view output, const std::vector<std::string>& lines) {
  // all_of is true for an empty list, so without this test a change with no witness lines would
  // count as shown by any output.
  if (lines.empty() || text::TrimSpace(output).empty()) return false;
  return std::all_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return output.find(l) != std::string_view::npos; });
}

bool OutputShowsLines(std::string_view output, const std::vector<std::string>& lines) {
  if (output.find("\r\n") == std::string_view::npos) return NormalizedOutputShowsLines(output, lines);
  return NormalizedOutputShowsLines(WithoutCarriageReturns(output), lines);
}

std::vector<std::string> Ledger::RewrittenCriteria() const {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  // The scan reads receipts_ in place, so the lock is held until the copied names are returned.
  std::lock_guard lock(mu_);
  for (const auto& r : receipts_) {
    if (!r.Success) continue;
    for (const auto& name : r.CriteriaRewritten) {
      if (!name.empty() && seen.insert(name).second) out.push_back(name);
    }
  }
  return out;
}

}  // namespace qm::evidence
