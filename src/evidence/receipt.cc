/*
 * Condenses tool output into a size and digest, and converts receipts and delivery checkpoints to
 * and from JSON. The writers mostly leave out members that are empty, false or zero; the readers
 * start from a default object, so a member that was left out keeps its default. A JSON null in
 * place of the whole object also reads as the default, while one member of the wrong type fails
 * the whole read. A new field needs the same key in both writer and reader, or it is lost on the
 * way back.
 */
#include "evidence/receipt.h"

#include <nlohmann/json.hpp>

#include "evidence/jsonfields.h"
#include "hash/hash.h"
#include "json/decode.h"
#include "json/encode.h"
#include "json/raw.h"
#include "json/record.h"
#include "text/strings.h"

namespace qm::evidence {

// Size and digest both describe the trimmed text, so outputs that differ only in surrounding
// whitespace count as the same. Each call replaces the values of the one before.
void Receipt::ObserveOutput(std::string_view output) {
  output = text::TrimSpace(output);
  OutputBytes = static_cast<int64_t>(output.size());
  // The digest is cleared and not just skipped, so a receipt observed a second time does not keep
  // the digest of its earlier output.
  if (output.empty()) {
    OutputDigest.clear();
    return;
  }
  const hash::Sha256Digest d = hash::Sha256(output);
  // Only the first 16 of the 32 hash bytes are kept, giving 32 hex characters. Changing the length
  // would make new digests differ from stored ones for the same output.
  OutputDigest = hash::HexEncode(std::span<const uint8_t>(d.data(), 16));
}

namespace {

// Starting from array() makes an empty list come out as [] and not as null.
nlohmann::ordered_json StringList(const std::vector<std::string>& v) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// Shared by both readers below; the wrapped text tells which kind of input failed.
const Error kReceiptType = Error::New("json: cannot unmarshal receipt");

}  // namespace

// The object keeps insertion order, so the order of these assignments is the order of members in
// the output. The tool name and the success flag are written even when empty or false.
nlohmann::ordered_json ToJSON(const Receipt& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["tool_name"] = r.ToolName;
  if (!r.Args.empty()) {
    // Args is text that usually holds JSON. Valid text is embedded as a value, so {"path":"a.go"}
    // becomes a nested object; text cut off halfway, such as {"path":, is written as a plain
    // string and the document stays valid.
    if (json::Valid(r.Args)) {
      j["args"] = json::RawOrdered(r.Args);
    } else {
      j["args"] = r.Args;
    }
  }
  if (!r.Profile.empty()) j["profile"] = r.Profile;
  j["success"] = r.Success;
  if (!r.Command.empty()) j["command"] = r.Command;
  if (!r.Step.empty()) j["step"] = r.Step;
  if (r.StepProof) j["step_proof"] = true;
  if (!r.CitedChecks.empty()) j["cited_checks"] = StringList(r.CitedChecks);
  if (r.TodoStep) j["todo_step"] = ToJSON(*r.TodoStep);
  if (!r.Paths.empty()) j["paths"] = StringList(r.Paths);
  if (!r.CriteriaRewritten.empty()) j["criteria_rewritten"] = StringList(r.CriteriaRewritten);
  if (r.Read) j["read"] = true;
  if (r.Write) j["write"] = true;
  if (r.Mutation) j["mutation"] = true;
  if (!r.Todos.empty()) {
    nlohmann::ordered_json todos = nlohmann::ordered_json::array();
    for (const auto& t : r.Todos) todos.push_back(ToJSON(t));
    j["todos"] = std::move(todos);
  }
  // A size of 0 is left out, unlike an exit code of 0 below.
  if (r.OutputBytes != 0) j["output_bytes"] = r.OutputBytes;
  if (!r.OutputDigest.empty()) j["output_digest"] = r.OutputDigest;
  // Tests whether a code is present, not its value, so a clean exit is written as 0 and a receipt
  // without a code has no member.
  if (r.ExitCode) j["exit_code"] = *r.ExitCode;
  if (!r.Verification.empty()) j["verification"] = r.Verification;
  if (!r.MutationEvidence.empty()) j["mutation_evidence"] = r.MutationEvidence;
  if (!r.Created.empty()) j["created"] = StringList(r.Created);
  if (!r.Showed.empty()) j["showed"] = StringList(r.Showed);
  return j;
}

Result<Receipt> ReceiptFromJSON(const nlohmann::ordered_json& v) {
  Receipt r;
  if (v.is_null()) return r;
  if (!v.is_object()) return Fail(Wrap(kReceiptType, "not an object"));
  auto str = [&](std::string_view key, std::string& out) {
    return json::ForEachFolded(v, key, [&](const auto& m) { return json::DecodeString(m, out); });
  };
  auto flag = [&](std::string_view key, bool& out) {
    return json::ForEachFolded(v, key, [&](const auto& m) { return json::DecodeBool(m, out); });
  };
  auto list = [&](std::string_view key, std::vector<std::string>& out) {
    return json::ForEachFolded(v, key, [&](const auto& m) { return json::DecodeStrings(m, out); });
  };
  // The chain stops at the first member that does not decode. By then r may be half filled, but it
  // is never handed out, because the failure branch returns only the error.
  bool ok = str("tool_name", r.ToolName) &&
            json::ForEachFolded(v, "args",
                                [&](const auto& m) {
                                  // Null means no arguments; encoding it would store the four
                                  // letters null as the argument text.
                                  if (m.is_null()) {
                                    r.Args.clear();
                                    return true;
                                  }
                                  // The receipt keeps arguments as text, so the parsed value is
                                  // encoded again. If that fails, the whole receipt is rejected.
                                  auto text = json::Encode(m);
                                  if (!text) return false;
                                  r.Args = std::move(*text);
                                  return true;
                                }) &&
            str("profile", r.Profile) && flag("success", r.Success) && str("command", r.Command) &&
            str("step", r.Step) && flag("step_proof", r.StepProof) && list("cited_checks", r.CitedChecks) &&
            json::ForEachFolded(v, "todo_step",
                                [&](const auto& m) {
                                  // Null drops the match, the same state as when the member is
                                  // missing.
                                  if (m.is_null()) {
                                    r.TodoStep.reset();
                                    return true;
                                  }
                                  auto match = TodoStepMatchFromJSON(m);
                                  if (!match) return false;
                                  r.TodoStep = std::move(*match);
                                  return true;
                                }) &&
            list("paths", r.Paths) && list("criteria_rewritten", r.CriteriaRewritten) && flag("read", r.Read) &&
            flag("write", r.Write) && flag("mutation", r.Mutation) &&
            json::ForEachFolded(v, "todos",
                                [&](const auto& m) {
                                  r.Todos.clear();
                                  if (m.is_null()) return true;
                                  if (!m.is_array()) return false;
                                  for (const auto& e : m) {
                                    auto item = TodoItemFromJSON(e);
                                    if (!item) return false;
                                    r.Todos.push_back(std::move(*item));
                                  }
                                  return true;
                                }) &&
            json::ForEachFolded(v, "output_bytes", [&](const auto& m) { return json::DecodeInt(m, r.OutputBytes); }) &&
            str("output_digest", r.OutputDigest) &&
            json::ForEachFolded(v, "exit_code",
                                [&](const auto& m) {
                                  // Null resets to no exit code, which must stay distinct from 0.
                                  if (m.is_null()) {
                                    r.ExitCode.reset();
                                    return true;
                                  }
                                  // Decoded into a local first, so ExitCode is set only once the
                                  // number has been read.
                                  int64_t code = 0;
                                  if (!json::DecodeInt(m, code)) return false;
                                  r.ExitCode = code;
                                  return true;
                                }) &&
            str("verification", r.Verification) && str("mutation_evidence", r.MutationEvidence) &&
            list("created", r.Created) && list("showed", r.Showed);
  if (!ok) return Fail(Wrap(kReceiptType, "wrong member type"));
  return r;
}

// Every member is optional here, so a default checkpoint is written as {}. The keys are in camel
// case, unlike the receipt's underscored ones, and must match those read below.
nlohmann::ordered_json ToJSON(const VedidaduCheckpoint& c) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!c.ScopeID.empty()) j["scopeID"] = c.ScopeID;
  if (c.CriteriaEstablished) j["criteriaEstablished"] = true;
  if (c.WorkObserved) j["workObserved"] = true;
  if (c.MutationObserved) j["mutationObserved"] = true;
  if (c.PendingMutation) j["pendingMutation"] = true;
  return j;
}

// Follows the receipt reader: null gives a default checkpoint, another non-object fails, and a
// wrong member type discards what was read so far.
Result<VedidaduCheckpoint> VedidaduCheckpointFromJSON(const nlohmann::ordered_json& v) {
  VedidaduCheckpoint c;
  if (v.is_null()) return c;
  if (!v.is_object()) return Fail(Wrap(kReceiptType, "delivery checkpoint is not an object"));
  auto flag = [&](std::string_view key, bool& out) {
    return json::ForEachFolded(v, key, [&](const auto& m) { return json::DecodeBool(m, out); });
  };
  bool ok = json::ForEachFolded(v, "scopeID", [&](const auto& m) { return json::DecodeString(m, c.ScopeID); }) &&
            flag("criteriaEstablished", c.CriteriaEstablished) && flag("workObserved", c.WorkObserved) &&
            flag("mutationObserved", c.MutationObserved) && flag("pendingMutation", c.PendingMutation);
  if (!ok) return Fail(Wrap(kReceiptType, "wrong delivery checkpoint member type"));
  return c;
}

}  // namespace qm::evidence
