#include "tool_builtin/web_fetch.h"

#include <memory>

#include "netclient/guard.h"
#include "netclient/http.h"
#include "text/strings.h"
#include "tool_builtin/html_text.h"
#include "tool_builtin/tools.h"
#include "url/url.h"

namespace qm::tool::builtin {

namespace {

constexpr Duration kFetchTimeout = 15s;
constexpr int64_t kFetchBodyCap = 1 << 20;
constexpr size_t kHTMLSniffWindow = 512;

bool looksLikeHTML(std::string_view body) {
  const std::string head = text::ToLowerASCII(body.substr(0, kHTMLSniffWindow));
  return head.find("<!doctype html") != std::string::npos || head.find("<html") != std::string::npos;
}

std::string contentTypeShort(std::string_view contentType) {
  return std::string(text::TrimSpace(text::Cut(contentType, ";").before));
}

}  // namespace

std::string WebFetchTool::Description() const {
  return "Fetch a URL over HTTPS/HTTP and return its text content. HTML pages are reduced to readable text "
         "(scripts, styles, tags stripped, whitespace collapsed); JSON / plain text / markdown bodies come back "
         "verbatim. Use to read documentation pages, API responses, or source files hosted somewhere the local "
         "filesystem can't reach.";
}

std::string WebFetchTool::Schema() const {
  return R"({"type":"object","properties":{"url":{"type":"string","description":"Absolute URL beginning with http:// or https://"}},"required":["url"]})";
}

Result<std::string> WebFetchTool::Execute(const Context& ctx, std::string_view args) {
  auto reader = ArgReader::Parse(args, "webFetchArgs");
  if (!reader) return Fail(invalidArgs(reader.error()));
  std::string raw;
  if (auto r = reader->Str("url", raw); !r) return Fail(invalidArgs(r.error()));
  if (raw.empty()) return Failf("url is required");
  auto u = url::Parse(raw);
  if (!u || (u->scheme != "http" && u->scheme != "https")) return Failf("url must be an absolute http(s) address");

  auto [callCtx, cancel] = WithTimeout(ctx, kFetchTimeout);
  netclient::Request req;
  req.method = "GET";
  req.url = raw;
  req.header.Set("User-Agent", "quillmot-web-fetch/1.0");
  req.header.Set("Accept", "text/html,text/plain,text/markdown,application/json,*/*;q=0.5");
  const netclient::Client client(netclient::NewGuardedTransport(proxySpec_, kFetchTimeout));
  auto resp = client.Do(callCtx, std::move(req));
  if (!resp) {
    cancel();
    return Fail(Wrap(resp.error(), "fetch {}", raw));
  }
  auto body = netclient::ReadAll(*resp->body, kFetchBodyCap);
  resp->body->Close();
  cancel();
  if (!body) return Fail(Wrap(body.error(), "read body"));

  const std::string contentType = text::ToLowerASCII(resp->header.Get("Content-Type"));
  std::string out;
  if (contentType.find("text/html") != std::string::npos || looksLikeHTML(*body)) {
    out = htmlToText(*body);
  } else {
    out = *body;
  }
  const std::string_view trimmed = text::TrimSpace(out);
  if (trimmed.empty()) return fmt::format("(empty body — status {})", resp->status);
  return fmt::format("status {} · {} · {} bytes\n\n{}", resp->status, contentTypeShort(contentType), body->size(),
                     trimmed);
}

}  // namespace qm::tool::builtin
