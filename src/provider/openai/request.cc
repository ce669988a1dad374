// buildRequest: one Request as the body of a chat-completions call.
#include <nlohmann/json.hpp>

#include "json/decode.h"
#include "json/encode.h"
#include "json/writer.h"
#include "provider/normalize.h"
#include "provider/openai/openai.h"
#include "provider/schema.h"
#include "provider/vendor.h"
#include "text/strings.h"

namespace qm::provider::openai {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kToolImagesText = "Images returned by the preceding tool call(s):";

// Matches exact lower-case words. The result only feeds the automatic output budget, where an
// effort that is off counts as no thinking.
bool OffEffort(std::string_view e) { return e == "disabled" || e == "off" || e == "none"; }

void WriteImagePart(json::Writer& w, const client& c, std::string_view url) {
  w.BeginObject().KeyString("type", "image_url").Key("image_url").BeginObject().KeyString("url", url);
  w.KeyStringOmitEmpty("detail", c.visionDetail).EndObject().EndObject();
}

// Sends the images of a run of tool results as one user message. The caller holds them back until
// the run is over, because a user message in between would separate tool results that answer the
// same assistant message. Clearing pending makes a second flush write nothing.
void FlushToolImages(json::Writer& w, const client& c, std::vector<std::string_view>& pending) {
  if (pending.empty()) return;
  w.BeginObject().KeyString("role", "user").Key("content").BeginArray();
  w.BeginObject().KeyString("type", "text").KeyString("text", kToolImagesText).EndObject();
  for (std::string_view img : pending) WriteImagePart(w, c, img);
  w.EndArray().EndObject();
  pending.clear();
}

// The reasoning to replay on an assistant message, or nullopt; dropped is
// set when reasoning that belongs to tool calls is left out.
std::optional<std::string_view> toolCallReasoning(const client& c, const Message& m, bool& dropped) {
  if (m.Role != kRoleAssistant) return std::nullopt;
  const bool calls = !m.ToolCalls.empty();
  // An empty string is a real result here and differs from nullopt: with tool calls present, the
  // field is written even when there is no reasoning.
  if (c.kimiK3 && (!m.ReasoningContent.empty() || calls)) return std::string_view(m.ReasoningContent);
  // DeepSeek also gets the field on each tool-calling message, empty or not. The one exception is
  // thinking disabled with no reasoning stored.
  if (c.deepseek && calls && !(c.thinkingType == "disabled" && m.ReasoningContent.empty())) {
    return std::string_view(m.ReasoningContent);
  }
  if (c.zhipu && !m.ReasoningContent.empty()) return std::string_view(m.ReasoningContent);
  // Reached when no family rule above replays the reasoning. The flag is only ever raised, so one
  // such message marks the whole request; reasoning without tool calls is left out without raising
  // it.
  if (calls && !m.ReasoningContent.empty()) dropped = true;
  return std::nullopt;
}

// Declared ahead because maps and values convert each other recursively.
Result<Json> AnyToJSON(const std::any& v);

Result<Json> MapToJSON(const std::map<std::string, std::any>& m) {
  Json out = Json::object();
  for (const auto& [k, v] : m) {
    QM_ASSIGN_OR_RETURN(out[k], AnyToJSON(v));
  }
  return out;
}

// Extra-body values as the configuration hands them over.
Result<Json> AnyToJSON(const std::any& v) {
  if (!v.has_value()) return Json(nullptr);
  // any_cast matches the exact stored type and converts nothing, which is why int and int64_t have
  // separate lines. A float or an unsigned value matches none and ends in the error at the bottom.
  if (const auto* j = std::any_cast<Json>(&v)) return *j;
  // ordered_json is a different type from Json, so the value is carried over as text. Its keys
  // come out sorted, not in their original order.
  if (const auto* j = std::any_cast<nlohmann::ordered_json>(&v)) return Json::parse(j->dump());
  if (const auto* s = std::any_cast<std::string>(&v)) return Json(*s);
  if (const auto* s = std::any_cast<const char*>(&v)) return Json(std::string(*s));
  if (const auto* b = std::any_cast<bool>(&v)) return Json(*b);
  if (const auto* i = std::any_cast<int64_t>(&v)) return Json(*i);
  if (const auto* i = std::any_cast<int>(&v)) return Json(*i);
  if (const auto* d = std::any_cast<double>(&v)) return Json(*d);
  if (const auto* m = std::any_cast<std::map<std::string, std::any>>(&v)) return MapToJSON(*m);
  if (const auto* l = std::any_cast<std::vector<std::any>>(&v)) {
    Json out = Json::array();
    for (const std::any& e : *l) {
      QM_ASSIGN_OR_RETURN(Json j, AnyToJSON(e));
      out.push_back(std::move(j));
    }
    return out;
  }
  if (const auto* l = std::any_cast<std::vector<std::string>>(&v)) return Json(*l);
  return Failf("json: unsupported type: {}", v.type().name());
}

// About the body's length: its texts and a little for each one's key and
// escapes. A long request then fills one buffer instead of doubling it (the
// old and the new copy held at once while it moves).
size_t bodySizeHint(const Messages& msgs, const std::vector<ToolSchema>& tools) {
  // Only an estimate. A single user message with 100 bytes of content gives 1024 + 96 + 4 + 100 =
  // 1224, and with the eighth added, 1377.
  size_t n = 1024;
  for (const Message& m : msgs) {
    n += 96 + m.Role.size() + m.Content.size() + m.ReasoningContent.size() + m.ToolCallID.size() + m.Name.size();
    for (const std::string& img : m.Images) n += 96 + img.size();
    for (const ToolCall& tc : m.ToolCalls) {
      n += 128 + tc.ID.size() + tc.Name.size() + tc.Arguments.size() + tc.ThoughtSignature.size();
    }
  }
  for (const ToolSchema& t : tools) n += 128 + t.Name.size() + t.Description.size() + t.Parameters.size();
  return n + n / 8;  // generous: room never written is mostly never faulted in
}

// Tested after cleanExtraBody, which has already removed "temperature" and "max_completion_tokens"
// as reserved. What this list takes out in that path is top_p, n and the two penalties.
bool KimiDropsExtraField(std::string_view name) {
  std::string l = text::ToLowerASCII(text::TrimSpace(name));
  for (std::string_view f :
       {"temperature", "top_p", "n", "presence_penalty", "frequency_penalty", "max_completion_tokens"}) {
    if (l == f) return true;
  }
  return false;
}

}  // namespace

Result<chatRequestBody> buildRequest(const client& c, const Request& req) {
  return buildRequestWithPrefix(c, req, nullptr);
}

Result<chatRequestBody> buildRequestWithPrefix(const client& c, const Request& req, const prefixMessage* prefix) {
  // changed must live as long as msgs, which may refer to it, and pending in turn holds views into
  // the strings of msgs.
  const Changed changed = SanitizeToolPairing(req.Messages);
  const Messages& msgs = Normalized(changed, req.Messages);
  const bool gemini_signatures = usesGeminiThoughtSignatures(c.baseURL, c.model);
  chatRequestBody out;
  bool dropped = false;

  json::Writer w;
  w.Reserve(bodySizeHint(msgs, req.Tools));
  w.BeginObject().KeyString("model", c.model).Key("messages").BeginArray();
  std::vector<std::string_view> pending;
  for (const Message& m : msgs) {
    // The first message that is not a tool result ends the run, so the held images go out just
    // before it.
    if (m.Role != kRoleTool) FlushToolImages(w, c, pending);
    w.BeginObject().KeyString("role", m.Role);
    w.Key("content");
    // Without vision the images are left out and the content is written as a plain string.
    if (c.vision && m.Role == kRoleUser && !m.Images.empty()) {
      w.BeginArray();
      if (!m.Content.empty()) w.BeginObject().KeyString("type", "text").KeyString("text", m.Content).EndObject();
      for (const std::string& img : m.Images) WriteImagePart(w, c, img);
      w.EndArray();
    } else if (m.Role == kRoleAssistant && !m.ToolCalls.empty() && m.Content.empty()) {
      // A message that only calls tools has null content; in the other cases empty content is
      // written as "".
      w.Null();
    } else {
      w.String(m.Content);
    }
    if (auto r = toolCallReasoning(c, m, dropped)) w.KeyString("reasoning_content", *r);
    if (!m.ToolCalls.empty()) {
      w.Key("tool_calls").BeginArray();
      for (const ToolCall& tc : m.ToolCalls) {
        w.BeginObject().KeyStringOmitEmpty("id", tc.ID).KeyString("type", "function");
        if (gemini_signatures && !tc.ThoughtSignature.empty()) {
          w.Key("extra_content").BeginObject().Key("google").BeginObject();
          w.KeyString("thought_signature", tc.ThoughtSignature).EndObject().EndObject();
        }
        w.Key("function").BeginObject().KeyString("name", tc.Name).KeyString("arguments", tc.Arguments);
        w.EndObject().EndObject();
      }
      w.EndArray();
    }
    w.KeyStringOmitEmpty("tool_call_id", m.ToolCallID);
    // Unlike tool_call_id above, the name is written even when it is empty.
    if (m.Role == kRoleTool) w.KeyString("name", m.Name);
    w.EndObject();
    if (c.vision && m.Role == kRoleTool) {
      for (const std::string& img : m.Images) pending.push_back(img);
    }
  }
  // Covers a conversation that ends in tool results, where no later message triggers the flush.
  FlushToolImages(w, c, pending);
  // Has to be the last element of the array, after any flushed images, because the model continues
  // from this message.
  if (prefix) {
    w.BeginObject().KeyString("role", "assistant").KeyString("content", prefix->content).KeyBool("prefix", true);
    if (prefix->reasoning) w.KeyString("reasoning_content", *prefix->reasoning);
    w.EndObject();
  }
  w.EndArray();

  if (!req.Tools.empty()) {
    w.Key("tools").BeginArray();
    for (const ToolSchema& t : req.Tools) {
      // A tool without parameters still gets a schema, the canonical form of an empty one. The
      // draft 2020-12 rewrite then applies to that default as well.
      std::string params = t.Parameters.empty() ? CanonicalizeSchema("") : t.Parameters;
      if (c.draft202012Schemas) params = NormalizeLegacyTupleItemsForDraft202012(params);
      w.BeginObject().KeyString("type", "function").Key("function").BeginObject().KeyString("name", t.Name);
      w.KeyStringOmitEmpty("description", t.Description).KeyRawOmitEmpty("parameters", params);
      w.EndObject().EndObject();
    }
    w.EndArray();
  }
  w.KeyBool("stream", true).Key("stream_options").BeginObject().KeyBool("include_usage", true).EndObject();

  std::string effort = c.requestEffort(req);
  // Filled in before the cap is worked out, so this value is also the one sent as
  // reasoning_effort.
  if (c.kimiK3 && effort.empty()) effort = "max";
  int64_t cap = c.maxOutputTokens;
  // A nonzero limit on the request wins over the automatic DeepSeek budget, and that wins over the
  // configured limit.
  if (req.MaxTokens != 0) {
    cap = req.MaxTokens;
  } else if (c.autoMaxOutput && c.deepseek) {
    cap = AutoOutputBudget(c.thinkingType != "disabled" && !OffEffort(effort), effort);
  }
  // Zero is omitted when written, so a negative limit such as -1 means that no cap is sent at all,
  // not even the configured one.
  if (cap < 0) cap = 0;
  std::optional<double> temperature = req.Temperature;
  bool cap_as_completion = false;
  std::optional<std::string> thinking;
  bool send_effort = true;
  // The first match wins, so the order counts: a Kimi K3 client never reaches the host check below
  // it, and its temperature is always removed.
  if (c.kimiK3) {
    temperature.reset();
    cap_as_completion = true;
  } else if (IsOpenAI(c.baseURL)) {
    cap_as_completion = true;
  } else if (c.deepseek) {
    thinking = c.thinkingType == "disabled" ? "disabled" : "enabled";
  } else if (c.minimax) {
    // MiniMax, Zhipu and LongCat carry the effort in thinking.type, so reasoning_effort is
    // switched off for them.
    thinking = c.effort.empty() ? std::string("adaptive") : c.effort;
    send_effort = false;
  } else if (c.zhipu) {
    thinking = !c.thinkingType.empty() ? c.thinkingType : !c.effort.empty() ? c.effort : std::string("enabled");
    send_effort = false;
  } else if (c.longcat) {
    // The precedence is the reverse of the branch above. With thinkingType "disabled" and effort
    // "enabled", Zhipu sends "disabled" and LongCat sends "enabled".
    thinking = !c.effort.empty() ? c.effort : !c.thinkingType.empty() ? c.thinkingType : std::string("enabled");
    send_effort = false;
  } else if (!c.thinkingType.empty()) {
    thinking = c.thinkingType;
  }
  if (temperature) w.KeyDouble("temperature", *temperature);
  // The cap goes out under one of two names, never both.
  if (!cap_as_completion) w.KeyIntOmitEmpty("max_tokens", cap);
  if (cap_as_completion) w.KeyIntOmitEmpty("max_completion_tokens", cap);
  if (send_effort) w.KeyStringOmitEmpty("reasoning_effort", effort);
  if (thinking) w.Key("thinking").BeginObject().KeyString("type", *thinking).EndObject();
  w.EndObject();
  auto text = std::move(w).Finish();
  if (!text) return Fail(Wrap(std::move(text).error(), "{}: marshal request", c.name));

  if (c.extraBody) {
    // Merged at the top level as a generic object: only fields the adapter did not write.
    auto obj = json::Decode(*text);
    if (!obj) return Fail(Wrap(std::move(obj).error(), "{}: marshal request", c.name));
    auto clean = cleanExtraBody(*c.extraBody);
    if (clean) {
      for (const auto& [k, v] : *clean) {
        if (c.kimiK3 && KimiDropsExtraField(k)) continue;
        // Protects the fields already written. Reserved fields that were omitted, such as
        // max_tokens with no cap, are not in the object, so for those the name check in
        // cleanExtraBody does the work.
        if (obj->contains(k)) continue;
        auto j = AnyToJSON(v);
        // One value of an unsupported type fails the whole request instead of being skipped.
        if (!j) return Fail(Wrap(std::move(j).error(), "{}: marshal request", c.name));
        (*obj)[k] = std::move(*j);
      }
    }
    auto merged = json::Encode(*obj);
    if (!merged) return Fail(Wrap(std::move(merged).error(), "{}: marshal request", c.name));
    *text = std::move(*merged);
  }
  out.json = std::move(*text);
  // Added last, because the merge above replaces the text with a fresh encoding.
  out.json.push_back('\n');
  if (dropped) out.reasoningHint = std::string(kHintDroppedToolCallReasoning);
  return out;
}

}  // namespace qm::provider::openai
