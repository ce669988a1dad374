// URL reference resolution for redirects (Go's URL.ResolveReference), internal
// to netclient.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "url/url.h"

namespace qm::netclient {

// The Location ref resolved against base (RFC 3986 section 5.2, with dot
// segments removed). Fails when ref does not parse.
Result<url::URL> ResolveReference(const url::URL& base, std::string_view ref);

}  // namespace qm::netclient
