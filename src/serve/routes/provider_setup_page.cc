// The provider setup page (page/setup.html): one self-contained document
// (inline style and script, only the pane's wordmark as an outside
// resource), English or Simplified Chinese by the language placeholder.
#include <string>

#include "serve/routes/provider_setup.h"

namespace qm::serve {

namespace {

// page/setup.html, embedded at build time.
#include "setup_page_bytes.inc"

}  // namespace

std::string providerSetupPage(std::string_view lang) {
  std::string page(reinterpret_cast<const char*>(kSetupPageBytes), sizeof kSetupPageBytes);
  for (size_t at = page.find("__LANG__"); at != std::string::npos; at = page.find("__LANG__", at + lang.size())) {
    page.replace(at, 8, lang);
  }
  return page;
}

}  // namespace qm::serve
