#include "serve/index_page.h"

#include <algorithm>

namespace qm::serve {

namespace {

struct pagePart {
  std::string_view name;
  const unsigned char* bytes;
  size_t size;
};

// Assembled at build time from page/ with the markdown and sanitiser scripts.
#include "index_page_bytes.inc"

constexpr std::string_view kDocument = "page.html";

std::string_view bytesOf(const pagePart& p) { return {reinterpret_cast<const char*>(p.bytes), p.size}; }

std::string_view typeOf(std::string_view name) {
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  return "application/octet-stream";
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

}  // namespace

std::string IndexPage(std::string_view lang, std::string_view target, std::string_view nonce) {
  std::string page;
  for (const auto& p : kPageParts) {
    if (p.name == kDocument) page = bytesOf(p);
  }
  // The pane's root seen from the document's folder: one "../" for each
  // folder the path goes down (a "/sessions/<id>" document sits one below).
  const std::string_view path = target.substr(0, target.find('?'));
  std::string root;
  for (size_t slashes = std::count(path.begin(), path.end(), '/'); slashes > 1; --slashes) root += "../";
  replaceAll(page, "__ROOT__", root);
  replaceAll(page, "__LANG__", lang == "zh" ? "zh" : "en");
  replaceAll(page, "__NONCE__", nonce);
  return page;
}

std::string IndexPagePolicy(std::string_view nonce) {
  return "default-src 'none'; script-src 'nonce-" + std::string(nonce) +
         "'; style-src 'self'; img-src 'self' data:; connect-src 'self'; base-uri 'none'; form-action 'self'; "
         "frame-ancestors 'self'";
}

std::optional<PageFile> PageFileNamed(std::string_view name) {
  if (name == kDocument) return std::nullopt;  // served as the page, with its placeholders filled
  for (const auto& p : kPageParts) {
    if (p.name == name) return PageFile{typeOf(name), bytesOf(p)};
  }
  return std::nullopt;
}

std::vector<std::string_view> PageFileNames() {
  std::vector<std::string_view> out;
  for (const auto& p : kPageParts) {
    if (p.name != kDocument) out.push_back(p.name);
  }
  return out;
}

}  // namespace qm::serve
