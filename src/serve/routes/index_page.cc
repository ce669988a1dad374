#include "serve/routes/index_page.h"

#include "hash/base64.h"
#include "hash/hash.h"

namespace qm::serve {

namespace {

// Assembled at build time from page/ with the markdown and sanitiser scripts.
#include "index_page_bytes.inc"

// The 'sha256-…' sources of every element <tag> … </tag> of the page.
std::string inlineHashes(std::string_view page, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">", close = "</" + std::string(tag) + ">";
  std::string out;
  for (size_t at = page.find(open); at != std::string_view::npos; at = page.find(open, at)) {
    const size_t body = at + open.size(), end = page.find(close, body);
    if (end == std::string_view::npos) break;
    const auto digest = hash::Sha256(page.substr(body, end - body));
    out += " 'sha256-" + hash::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())) + "'";
    at = end + close.size();
  }
  return out;
}

}  // namespace

std::string_view IndexPage() {
  return {reinterpret_cast<const char*>(kIndexPageBytes), sizeof kIndexPageBytes};
}

std::string IndexPagePolicy(std::string_view page) {
  return "default-src 'none'; script-src" + inlineHashes(page, "script") + "; style-src" + inlineHashes(page, "style") +
         "; img-src 'self' data:; connect-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'self'";
}

}  // namespace qm::serve
