#include "serve/index_page.h"

namespace qm::serve {

namespace {

// Assembled at build time from page/ with the markdown and sanitiser scripts.
#include "index_page_bytes.inc"

}  // namespace

std::string_view IndexPage() {
  return {reinterpret_cast<const char*>(kIndexPageBytes), sizeof kIndexPageBytes};
}

}  // namespace qm::serve
