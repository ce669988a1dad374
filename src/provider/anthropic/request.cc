// buildRequest: one Request as the body of a Messages call.
#include <mutex>
#include <vector>

#include "provider/anthropic/anthropic.h"
#include "provider/normalize.h"
#include "provider/schema.h"
#include "text/strings.h"

namespace qm::provider::anthropic {

namespace {

// Stands in for a tool without Parameters; an empty input_schema would be left out of the body by
// WriteRequest.
constexpr std::string_view kEmptyInputSchema = R"({"type":"object","properties":{}})";
// Stands in for an empty tool result, whose content field WriteBlock would otherwise omit.
constexpr std::string_view kNoOutput = "(no output)";

// The records of the body. Texts are views into the request (or constants):
// they live only while the body is encoded.
struct imageSource {
  std::string_view media_type;
  std::string_view data;
};

// One record for all block kinds. The type decides which fields are filled, and WriteBlock leaves
// the empty ones out, so a field set by mistake would show up on the wire.
struct contentBlock {
  std::string_view type;
  std::string_view text;
  std::string_view thinking;
  std::string_view signature;
  std::string_view id;
  std::string_view name;
  std::string_view input;  // raw JSON
  std::string_view tool_use_id;
  std::string_view content;                  // a text ...
  std::vector<contentBlock> content_blocks;  // ... or a list of blocks
  std::optional<imageSource> source;
  bool cache_control = false;
};

struct anthMessage {
  std::string_view role;
  std::vector<contentBlock> content;
};

struct textBlock {
  std::string_view text;
  bool cache_control = false;
};

// type is set only for the web search entry; tools from the request leave it empty and it is not
// written.
struct anthTool {
  std::string_view type;
  std::string_view name;
  std::string_view description;
  std::string_view input_schema;  // raw JSON
  bool cache_control = false;
};

// display is filled only for "adaptive" and omitted when empty.
struct thinkingConfig {
  std::string_view type;
  std::string_view display;
};

// A view into the client's effort or into the effort_store that buildRequest owns.
struct outputConfig {
  std::string_view effort;
};

// The whole body before encoding. The reasoningHint is not written to the JSON; buildRequest hands
// it back beside the body.
struct anthRequest {
  std::string_view model;
  int64_t max_tokens = 0;
  std::vector<textBlock> system;
  std::vector<anthMessage> messages;
  std::vector<anthTool> tools;
  std::optional<double> temperature;
  std::optional<thinkingConfig> thinking;
  std::optional<outputConfig> output_config;
  RequestHint reasoningHint;
  // Schemas rewritten for MiMo endpoints, kept alive for the views above.
  std::vector<std::string> rewritten;
};

// ParseImageDataURL without copies.
std::optional<imageSource> ImageOf(std::string_view url) {
  constexpr std::string_view kPrefix = "data:";
  constexpr std::string_view kBase64 = ";base64";
  if (!url.starts_with(kPrefix)) return std::nullopt;
  size_t comma = url.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view meta = url.substr(kPrefix.size(), comma - kPrefix.size());
  // "data:image/png;base64,AAA" gives the meta "image/png;base64", hence media type "image/png"
  // and data "AAA". "data:;base64,AAA" is refused because no media type remains. The data itself
  // is not decoded or checked.
  if (!meta.ends_with(kBase64) || meta.size() <= kBase64.size()) return std::nullopt;
  return imageSource{meta.substr(0, meta.size() - kBase64.size()), url.substr(comma + 1)};
}

contentBlock TextBlock(std::string_view text) {
  contentBlock b;
  b.type = "text";
  b.text = text;
  return b;
}

contentBlock ImageBlock(const imageSource& src) {
  contentBlock b;
  b.type = "image";
  b.source = src;
  return b;
}

// Neighbouring blocks of one role share a message, so the roles in the result alternate. A tool
// result followed by user text becomes one user message with two blocks. A message is created only
// together with its first block and is therefore never empty.
void AppendTo(std::vector<anthMessage>& msgs, std::string_view role, contentBlock block) {
  if (msgs.empty() || msgs.back().role != role) msgs.push_back(anthMessage{role, {}});
  msgs.back().content.push_back(std::move(block));
}

// Thinking and output settings (steps 10 to 12).
void ApplyReasoning(const client& c, anthRequest& r, std::string& effort_store) {
  if (c.deepseek) {
    // Either setting turns thinking off, so effort "disabled" beats thinking "enabled".
    if (c.thinking == "disabled" || c.effort == "disabled") {
      r.thinking = thinkingConfig{"disabled", ""};
      return;
    }
    r.thinking = thinkingConfig{"enabled", ""};
    // output_config keeps a view of effort_store, so the caller must hold that string until the
    // body is encoded. An effort without a mapping, such as "auto", yields "" and leaves
    // output_config out while thinking stays enabled.
    effort_store = normalizeDeepSeekAnthropicEffort(c.effort, c.model);
    if (effort_store == "low" || effort_store == "high" || effort_store == "max") {
      r.output_config = outputConfig{effort_store};
    }
    return;
  }
  // An effort of "enabled" or "disabled" acts as the thinking mode and overrides it: thinking
  // "adaptive" with effort "disabled" sends "disabled". This also means neither word can reach
  // output_config in the adaptive branch.
  std::string_view value =
      c.effort == "enabled" || c.effort == "disabled" ? std::string_view(c.effort) : std::string_view(c.thinking);
  if (value == "enabled") {
    r.thinking = thinkingConfig{"enabled", ""};
  } else if (value == "disabled") {
    r.thinking = thinkingConfig{"disabled", ""};
  } else if (value == "adaptive") {
    r.thinking = thinkingConfig{"adaptive", "summarized"};
    if (!c.effort.empty()) r.output_config = outputConfig{c.effort};
  }
}

// Fills r with views into c, req and msgs, so all three must stay unchanged until WriteRequest is
// done. Roles other than the four handled here are skipped.
void Build(const client& c, const Request& req, const Messages& msgs, anthRequest& r) {
  r.model = c.model;
  for (const Message& m : msgs) {
    if (m.Role == kRoleSystem) {
      if (!m.Content.empty()) r.system.push_back(textBlock{m.Content});
    } else if (m.Role == kRoleUser) {
      if (!m.Content.empty()) AppendTo(r.messages, "user", TextBlock(m.Content));
      if (c.vision) {
        for (const auto& img : m.Images) {
          // An image that is not a base64 data URL, such as an https link, is skipped without an
          // error.
          if (auto src = ImageOf(img)) AppendTo(r.messages, "user", ImageBlock(*src));
        }
      }
    } else if (m.Role == kRoleTool) {
      contentBlock b;
      b.type = "tool_result";
      b.tool_use_id = m.ToolCallID;
      std::string_view text = m.Content.empty() ? kNoOutput : std::string_view(m.Content);
      std::vector<contentBlock> images;
      if (c.vision) {
        for (const auto& img : m.Images) {
          if (auto src = ImageOf(img)) images.push_back(ImageBlock(*src));
        }
      }
      // Without images the result is a plain string; with images it becomes a list, the text first
      // and then the images in their order.
      if (images.empty()) {
        b.content = text;
      } else {
        b.content_blocks.push_back(TextBlock(text));
        for (auto& i : images) b.content_blocks.push_back(std::move(i));
      }
      // Tool results travel under the user role, so several results in a row, and user text after
      // them, merge into one message.
      AppendTo(r.messages, "user", std::move(b));
    } else if (m.Role == kRoleAssistant) {
      std::vector<contentBlock> blocks;
      const bool has_calls = !m.ToolCalls.empty();
      // Under the DeepSeek contract reasoning is replayed without a signature, and only for turns
      // that called tools. Elsewhere replay needs adaptive thinking and a signature. If neither
      // applies, the reasoning is left out, and for a turn with tool calls on a host other than
      // Anthropic's own the hint records that.
      if (c.deepseek && has_calls && !m.ReasoningContent.empty()) {
        contentBlock t;
        t.type = "thinking";
        t.thinking = m.ReasoningContent;
        blocks.push_back(std::move(t));
      } else if (c.thinking == "adaptive" && !m.ReasoningContent.empty() && !m.ReasoningSignature.empty()) {
        contentBlock t;
        t.type = "thinking";
        t.thinking = m.ReasoningContent;
        t.signature = m.ReasoningSignature;
        blocks.push_back(std::move(t));
      } else if (!c.nativeAnthropic && has_calls && !m.ReasoningContent.empty()) {
        r.reasoningHint = std::string(kHintDroppedToolCallReasoning);
      }
      if (!m.Content.empty()) blocks.push_back(TextBlock(m.Content));
      for (const ToolCall& call : m.ToolCalls) {
        contentBlock u;
        u.type = "tool_use";
        u.id = call.ID;
        u.name = call.Name;
        // The writer omits an empty raw value, so a call without arguments needs an explicit
        // object to keep its input field.
        u.input = call.Arguments.empty() ? std::string_view("{}") : std::string_view(call.Arguments);
        blocks.push_back(std::move(u));
      }
      // An assistant message without text, calls or replayed reasoning has no blocks and so leaves
      // no trace in the body.
      for (auto& b : blocks) AppendTo(r.messages, "assistant", std::move(b));
    }
  }

  if (c.webSearch) r.tools.push_back(anthTool{"web_search_20250305", "web_search", "", "", false});
  // The views taken from rewritten.back() must survive later push_backs. Short strings keep their
  // bytes inside the string object, so a reallocation would leave those views dangling; reserving
  // one slot per tool prevents it.
  if (c.mimo) r.rewritten.reserve(req.Tools.size());
  for (const ToolSchema& t : req.Tools) {
    std::string_view schema = t.Parameters.empty() ? kEmptyInputSchema : std::string_view(t.Parameters);
    if (c.mimo) {
      r.rewritten.push_back(NormalizeLegacyTupleItemsForDraft202012(schema));
      schema = r.rewritten.back();
    }
    r.tools.push_back(anthTool{"", t.Name, t.Description, schema, false});
  }

  // At most two marks are set: one on the last system block, or on the last tool when there is no
  // system text, and one on the last block of the last message. The DeepSeek contract gets none.
  if (!c.deepseek) {
    if (!r.system.empty()) {
      r.system.back().cache_control = true;
    } else if (!r.tools.empty()) {
      r.tools.back().cache_control = true;
    }
    if (!r.messages.empty() && !r.messages.back().content.empty())
      r.messages.back().content.back().cache_control = true;
  }

  // The request's own limit comes first, then the client's budget; the constant covers a client
  // whose budget is not positive.
  if (req.MaxTokens > 0) {
    r.max_tokens = req.MaxTokens;
  } else if (c.defaultMaxTokens > 0) {
    r.max_tokens = c.defaultMaxTokens;
  } else {
    r.max_tokens = 16384;
  }
  if (c.deepseek && req.Temperature) r.temperature = req.Temperature;
}

void WriteCache(json::Writer& w, bool on) {
  if (on) w.Key("cache_control").BeginObject().KeyString("type", "ephemeral").EndObject();
}

// Calls itself for content_blocks, which Build fills only for tool results with images. When that
// list is set, the plain content is ignored, so the key "content" is written once.
void WriteBlock(json::Writer& w, const contentBlock& b) {
  w.BeginObject()
      .KeyStringOmitEmpty("type", b.type)
      .KeyStringOmitEmpty("text", b.text)
      .KeyStringOmitEmpty("thinking", b.thinking)
      .KeyStringOmitEmpty("signature", b.signature)
      .KeyStringOmitEmpty("id", b.id)
      .KeyStringOmitEmpty("name", b.name)
      .KeyRawOmitEmpty("input", b.input)
      .KeyStringOmitEmpty("tool_use_id", b.tool_use_id);
  if (!b.content_blocks.empty()) {
    w.Key("content").BeginArray();
    for (const auto& inner : b.content_blocks) WriteBlock(w, inner);
    w.EndArray();
  } else {
    w.KeyStringOmitEmpty("content", b.content);
  }
  if (b.source) {
    w.Key("source")
        .BeginObject()
        .KeyString("type", "base64")
        .KeyString("media_type", b.source->media_type)
        .KeyString("data", b.source->data)
        .EndObject();
  }
  WriteCache(w, b.cache_control);
  w.EndObject();
}

// Optional parts are left out when empty, while messages and stream are always written. The key
// order is fixed here, and the tests compare whole bodies byte for byte.
void WriteRequest(json::Writer& w, const anthRequest& r) {
  w.BeginObject().KeyString("model", r.model).KeyInt("max_tokens", r.max_tokens);
  if (!r.system.empty()) {
    w.Key("system").BeginArray();
    for (const auto& s : r.system) {
      w.BeginObject().KeyString("type", "text").KeyString("text", s.text);
      WriteCache(w, s.cache_control);
      w.EndObject();
    }
    w.EndArray();
  }
  w.Key("messages").BeginArray();
  for (const auto& m : r.messages) {
    w.BeginObject().KeyString("role", m.role).Key("content").BeginArray();
    for (const auto& b : m.content) WriteBlock(w, b);
    w.EndArray().EndObject();
  }
  w.EndArray();
  if (!r.tools.empty()) {
    w.Key("tools").BeginArray();
    for (const auto& t : r.tools) {
      w.BeginObject()
          .KeyStringOmitEmpty("type", t.type)
          .KeyStringOmitEmpty("name", t.name)
          .KeyStringOmitEmpty("description", t.description)
          .KeyRawOmitEmpty("input_schema", t.input_schema);
      WriteCache(w, t.cache_control);
      w.EndObject();
    }
    w.EndArray();
  }
  if (r.temperature) w.KeyDouble("temperature", *r.temperature);
  if (r.thinking) {
    w.Key("thinking").BeginObject().KeyString("type", r.thinking->type);
    w.KeyStringOmitEmpty("display", r.thinking->display).EndObject();
  }
  if (r.output_config)
    w.Key("output_config").BeginObject().KeyStringOmitEmpty("effort", r.output_config->effort).EndObject();
  w.KeyBool("stream", true).EndObject();
}

// Encode buffers are pooled: the writer's capacity survives between
// requests, and the encoded bytes are copied once into a string of their size.
class WriterPool {
 public:
  // The lock covers only the list. A writer taken out belongs to its caller alone until Put, and
  // an empty pool means a new writer rather than a wait.
  std::unique_ptr<json::Writer> Get() {
    std::lock_guard lock(mu_);
    if (free_.empty()) return std::make_unique<json::Writer>();
    auto w = std::move(free_.back());
    free_.pop_back();
    return w;
  }
  // Resetting here means Get hands out writers without old output or errors. At most eight are
  // kept; further ones are destroyed.
  void Put(std::unique_ptr<json::Writer> w) {
    w->Reset();
    std::lock_guard lock(mu_);
    if (free_.size() < 8) free_.push_back(std::move(w));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<json::Writer>> free_;
};

WriterPool& Pool() {
  static WriterPool pool;
  return pool;
}

}  // namespace

bool deepSeekAnthropicUsesProEffortMapping(std::string_view model) {
  std::string m = text::ToLower(text::TrimSpace(model));
  return m == "deepseek-v4-pro" || m.starts_with("claude-opus");
}

// For "pro" models low becomes "high" and xhigh becomes "max"; for others low stays "low" and
// xhigh becomes "high". Medium and high give "high", max stays "max", and anything else gives "".
// The comparison is case-sensitive, which suits the lowercased effort NewClient stores.
std::string normalizeDeepSeekAnthropicEffort(std::string_view effort, std::string_view model) {
  const bool pro = deepSeekAnthropicUsesProEffortMapping(model);
  if (effort == "low") return pro ? "high" : "low";
  if (effort == "medium" || effort == "high") return "high";
  if (effort == "xhigh") return pro ? "max" : "high";
  if (effort == "max") return "max";
  return "";
}

Result<anthRequestBody> buildRequest(const client& c, const Request& req) {
  // Must stay alive until WriteRequest returns, because the views in r may point into the
  // normalized messages.
  Changed normalized = NormalizeMessages(req.Messages);
  anthRequest r;
  Build(c, req, Normalized(normalized, req.Messages), r);
  std::string effort_store;
  ApplyReasoning(c, r, effort_store);
  std::unique_ptr<json::Writer> w = Pool().Get();
  WriteRequest(*w, r);
  if (!w->ok()) {
    // The error is copied out first, since Put resets the writer.
    Error err = w->error();
    Pool().Put(std::move(w));
    return Fail(Wrap(std::move(err), "{}: marshal request", c.name));
  }
  // A view of the writer's own buffer, so it has to be copied before the writer goes back to the
  // pool.
  std::string_view view = w->View();
  anthRequestBody out;
  out.json.reserve(view.size() + 1);
  out.json.append(view);
  out.json.push_back('\n');
  Pool().Put(std::move(w));
  out.reasoningHint = std::move(r.reasoningHint);
  return out;
}

}  // namespace qm::provider::anthropic
