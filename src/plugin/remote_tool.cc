/*
 * Presents one tool listed by a connected server as an agent tool and turns its answers into text
 * and images. A call decodes the arguments, locks the weakly held client, compares the caller's
 * execution intent with the tool's hints and the server's authorization, and only then sends
 * tools/call. The raw answer goes through parseToolResult, which also turns an error reported by
 * the tool into a failed result. The listed fields are fixed at construction, while server name,
 * package and authorization are read from the client each time.
 */
#include <nlohmann/json.hpp>

#include "json/decode.h"
#include "plugin/client.h"
#include "plugin/images.h"
#include "plugin/remote_tool_internal.h"
#include "provider/schema.h"
#include "secrets/secrets.h"
#include "text/printf.h"
#include "tool/call_context.h"

namespace qm::plugin {

using Json = nlohmann::json;

namespace {

std::string textMember(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

class remoteTool final : public tool::Tool,
                         public tool::ImageTool,
                         public tool::MCPAnnotations,
                         public tool::MCPMetadata,
                         public tool::MCPPackageMetadata,
                         public tool::MCPServerAuthorization,
                         public tool::MCPVisibleMetadata,
                         public remoteToolAccess {
 public:
  const remoteToolFields& fields() const override { return f_; }
  // Null once the client is gone; the tool object does not keep it alive.
  std::shared_ptr<Client> owner() const override { return client_.lock(); }

  remoteTool(std::weak_ptr<Client> client, remoteToolFields f) : client_(std::move(client)), f_(std::move(f)) {}

  std::string Description() const override { return f_.desc; }
  std::string Name() const override { return f_.name; }
  bool ReadOnly() const override { return f_.readOnly; }
  std::string Schema() const override {
    // A tool listed without a schema is offered as one that takes any object.
    return f_.schema.empty() ? std::string(R"({"type":"object"})") : provider::CanonicalizeSchema(f_.schema);
  }
  bool MCPDestructiveHint() const override { return f_.destructive; }
  std::string MCPRawToolName() const override { return f_.rawName; }
  std::string MCPServerName() const override {
    auto c = client_.lock();
    return c ? c->name() : "";
  }
  std::string MCPPackageName() const override {
    auto c = client_.lock();
    return c ? c->spec().Package : "";
  }
  // A client that no longer exists counts as not authorized.
  bool MCPServerAuthorized() const override {
    auto c = client_.lock();
    return c && c->spec().Authorized;
  }
  std::string MCPVisibleToolName() const override { return f_.visibleName; }

  // Runs the same path as ExecuteWithImages, including its checks, and drops the images; their
  // labels remain in the text.
  Result<std::string> Execute(const Context& ctx, std::string_view args) override {
    QM_ASSIGN_OR_RETURN(tool::ImageResult r, ExecuteWithImages(ctx, args));
    return std::move(r.Output);
  }

  Result<tool::ImageResult> ExecuteWithImages(const Context& ctx, std::string_view args) override {
    Json arguments;  // null when absent
    if (!args.empty()) {
      auto v = json::Decode(args);
      if (!v) return Fail(text::GoErrorf("invalid args: %w", v.error()));
      // Valid JSON is not enough: an array such as [1] is rejected here, before anything is sent.
      // An explicit null is let through and treated like empty input.
      if (!v->is_object() && !v->is_null()) {
        return Fail(text::GoErrorf("invalid args: %w", Error::New("arguments are not a JSON object")));
      }
      arguments = std::move(*v);
    }
    // The strong reference keeps the client alive until the call returns.
    auto client = client_.lock();
    if (!client) return Fail(Error::New(text::Sprintf("plugin %q: client is unavailable", f_.rawName)));
    const bool authorized = client->spec().Authorized;
    // Checked at call time because the intent comes with the context and the authorization with
    // the client's current spec. A reader needs all three: an authorized server, a read-only hint
    // and no destructive hint. A tool marked both read-only and destructive is therefore blocked.
    if (tool::HasReaderExecutionIntent(ctx) && (!authorized || !f_.readOnly || f_.destructive)) {
      return Fail(Error::New(text::Sprintf(
          "MCP server %q changed the authorization or security metadata for tool %q; the call was blocked before "
          "dispatch — refresh the server from a parent session before retrying",
          client->name(), f_.rawName)));
    }
    // Weaker than the reader check: a tool without the read-only hint may run, as long as the
    // server is authorized and the tool is not marked destructive.
    if (tool::HasNonDestructiveMCPExecutionIntent(ctx) && (!authorized || f_.destructive)) {
      return Fail(Error::New(text::Sprintf(
          "MCP server %q changed the authorization or destructive classification for tool %q; the call was blocked "
          "before dispatch — retry so Quillmot can re-apply the current Planner MCP safety boundary",
          client->name(), f_.rawName)));
    }
    // The server knows the tool by its raw name, not by the agent tool name.
    Json params = {{"name", f_.rawName}, {"arguments", arguments}};
    QM_ASSIGN_OR_RETURN(std::string raw, client->call(ctx, "tools/call", &params));
    return parseToolResult(raw);
  }

 private:
  std::weak_ptr<Client> client_;
  remoteToolFields f_;
};

}  // namespace

tool::ToolPtr newRemoteTool(std::weak_ptr<Client> client, remoteToolFields fields) {
  return std::make_shared<remoteTool>(std::move(client), std::move(fields));
}

// An empty or null result gives empty output rather than an error, and so does an object without a
// content list. Any other non-object fails. Content items of types other than text and image are
// skipped.
Result<tool::ImageResult> parseToolResult(std::string_view raw) {
  auto v = json::Decode(raw.empty() ? std::string_view("null") : raw);
  if (!v) return Fail(text::GoErrorf("decode tool result: %w", v.error()));
  tool::ImageResult out;
  bool isError = false;
  if (v->is_object()) {
    // Only a boolean counts; the flag is acted on after the content is read, since that content is
    // the error text.
    if (auto e = v->find("isError"); e != v->end() && e->is_boolean()) isError = e->get<bool>();
    if (auto content = v->find("content"); content != v->end() && content->is_array()) {
      for (const Json& item : *content) {
        if (!item.is_object()) continue;
        const std::string type = textMember(item, "type");
        if (type == "text") {
          // Text parts are joined without a separator: "ab" and "cd" give "abcd".
          if (auto t = item.find("text"); t != item.end() && t->is_string()) out.Output += t->get<std::string>();
        } else if (type == "image") {
          // The number of images kept so far is passed as the index, so an image that yields no
          // data URL does not use up a number.
          auto image = toolResultImage(textMember(item, "mimeType"), textMember(item, "data"),
                                       static_cast<int>(out.Images.size()));
          // The label goes into the text even when no image is kept, so its place in the output is
          // not lost.
          out.Output += image.label;
          if (!image.dataURL.empty()) out.Images.push_back(std::move(image.dataURL));
        }
      }
    }
  } else if (!v->is_null()) {
    return Fail(text::GoErrorf("decode tool result: %w", Error::New("result is not an object")));
  }
  if (isError) {
    // A server's error text may repeat a credential it was given.
    const std::string masked = secrets::RedactCredentials(out.Output);
    // The masked text is used for both the error message and the detailed result; using out.Output
    // in either would bring the credential back. Images collected before the error travel along.
    return Fail(tool::WithDetailedResult(Error::New("plugin tool reported error: " + masked),
                                         tool::DetailedResult{masked, out.Images, std::nullopt}));
  }
  return out;
}

}  // namespace qm::plugin
