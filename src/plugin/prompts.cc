// The prompts and resources a server offers: listing them, a prompt's text
// and a resource's text, all over the client's ordinary request path.
#include <nlohmann/json.hpp>

#include "json/decode.h"
#include "plugin/client.h"
#include "plugin/prompts_internal.h"
#include "text/printf.h"

namespace qm::plugin {

using Json = nlohmann::json;

namespace {

// A member that is absent or not a string reads as empty, so one odd field in a server's answer
// does not fail the whole list.
std::string promptText(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// The result as an object holding a list under key (absent or null: empty).
Result<Json> decodeListResult(const std::string& raw, const char* key, const std::string& server,
                              std::string_view method) {
  // Every failure below goes through here, so the error names the server and method, while %w
  // keeps the cause in the chain.
  auto fail = [&](Error e) { return Fail(text::GoErrorf("plugin %q: decode %s: %w", server, method, e)); };
  // An empty result is decoded as the text null, which the next checks turn into an empty list
  // instead of a decode error.
  auto v = json::Decode(raw.empty() ? std::string_view("null") : std::string_view(raw));
  if (!v) return fail(v.error());
  if (v->is_null()) return Json::array();
  if (!v->is_object()) return fail(Error::New("result is not an object"));
  auto it = v->find(key);
  if (it == v->end() || it->is_null()) return Json::array();
  if (!it->is_array()) return fail(Error::New(text::Sprintf("%s is not a list", key)));
  // Checking the items here lets the callers use find on each one without testing its type. One
  // non-object item fails the whole result.
  for (const Json& item : *it) {
    if (!item.is_object()) return fail(Error::New(text::Sprintf("%s holds a non-object", key)));
  }
  return *it;
}

}  // namespace

// The returned function holds only a weak reference, so a copied Prompt does not keep its client
// alive. Locking it at call time keeps the client in place until getPrompt returns; if it is
// already gone, the caller gets an error.
GetPromptFunc promptServedBy(std::weak_ptr<Client> client) {
  return [client](const Context& c, std::string_view raw, const std::map<std::string, std::string>& args)
             -> Result<std::string> {
    auto self = client.lock();
    if (!self) return Fail(Error::New("mcp connection is closed"));
    return self->getPrompt(c, raw, args);
  };
}

Result<std::vector<Prompt>> Client::listPrompts(const Context& ctx) {
  Json params = Json::object();
  QM_ASSIGN_OR_RETURN(std::string raw, call(ctx, "prompts/list", &params));
  QM_ASSIGN_OR_RETURN(Json list, decodeListResult(raw, "prompts", name_, "prompts/list"));
  std::vector<Prompt> out;
  // Taken once and copied into each prompt's Get.
  std::weak_ptr<Client> weak = weak_from_this();
  for (const Json& p : list) {
    Prompt prompt;
    // Raw is the name to pass back to getPrompt, since the server does not know the name that
    // toolName builds for the user.
    prompt.Raw = promptText(p, "name");
    prompt.Name = toolName(name_, prompt.Raw);
    prompt.Server = name_;
    prompt.Description = promptText(p, "description");
    if (auto a = p.find("arguments"); a != p.end() && a->is_array()) {
      for (const Json& arg : *a) {
        // Argument entries are checked less strictly than prompts: a non-object is skipped, and a
        // required flag that is missing or not a boolean leaves Required false.
        if (!arg.is_object()) continue;
        PromptArg pa{promptText(arg, "name"), promptText(arg, "description"), false};
        if (auto r = arg.find("required"); r != arg.end() && r->is_boolean()) pa.Required = r->get<bool>();
        prompt.Args.push_back(std::move(pa));
      }
    }
    prompt.Get = promptServedBy(weak);
    out.push_back(std::move(prompt));
  }
  return out;
}

// Takes the server's own prompt name, not the one offered to the user. An answer without any text
// part gives an empty string, not an error.
Result<std::string> Client::getPrompt(const Context& ctx, std::string_view raw,
                                      const std::map<std::string, std::string>& args) {
  Json params = {{"name", std::string(raw)}};
  // Without arguments the member is left out of the request entirely, rather than sent as an empty
  // object.
  if (!args.empty()) {
    Json a = Json::object();
    for (const auto& [k, v] : args) a[k] = v;
    params["arguments"] = std::move(a);
  }
  QM_ASSIGN_OR_RETURN(std::string result, call(ctx, "prompts/get", &params));
  QM_ASSIGN_OR_RETURN(Json messages, decodeListResult(result, "messages", name_, "prompts/get"));
  std::string out;
  for (const Json& m : messages) {
    auto content = m.find("content");
    if (content == m.end() || !content->is_object()) continue;
    if (promptText(*content, "type") != "text") continue;
    const std::string t = promptText(*content, "text");
    if (t.empty()) continue;
    // The separator is added only once a non-empty text follows earlier text. Messages "A", an
    // image, "" and "B" give "A", a blank line, then "B".
    if (!out.empty()) out += "\n\n";
    out += t;
  }
  return out;
}

Result<std::vector<Resource>> Client::listResources(const Context& ctx) {
  Json params = Json::object();
  QM_ASSIGN_OR_RETURN(std::string raw, call(ctx, "resources/list", &params));
  QM_ASSIGN_OR_RETURN(Json list, decodeListResult(raw, "resources", name_, "resources/list"));
  std::vector<Resource> out;
  for (const Json& r : list) {
    // The initializer is positional, so its order must match the fields of Resource: server, URI,
    // name, description, MIME type. All are strings, so the compiler would not notice a swap.
    out.push_back(
        Resource{name_, promptText(r, "uri"), promptText(r, "name"), promptText(r, "description"), promptText(r, "mimeType")});
  }
  return out;
}

Result<std::string> Client::readResource(const Context& ctx, std::string_view uri) {
  Json params = {{"uri", std::string(uri)}};
  QM_ASSIGN_OR_RETURN(std::string raw, call(ctx, "resources/read", &params));
  QM_ASSIGN_OR_RETURN(Json contents, decodeListResult(raw, "contents", name_, "resources/read"));
  std::string out;
  for (const Json& c : contents) {
    if (!out.empty()) out += "\n\n";
    const std::string t = promptText(c, "text");
    if (!t.empty()) {
      out += t;
    } else if (const std::string blob = promptText(c, "blob"); !blob.empty()) {
      // The size counts the encoded characters, not the decoded data: 300 bytes of binary content
      // arrive as 400 base64 characters and are reported as 400.
      out += text::Sprintf("[binary resource %s, %s — %d base64 bytes omitted]", promptText(c, "uri"),
                           promptText(c, "mimeType"), static_cast<int64_t>(blob.size()));
    }
  }
  return out;
}

}  // namespace qm::plugin
