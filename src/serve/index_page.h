// The built-in page of the listening mode: a document that names its styles
// and modules, and those files, all compiled in and served by the program.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::serve {

// The document for a request of target (its path decides how the page's
// files are reached: relative to the pane's root, so that the same document
// works under any prefix a hub or a proxy puts in front), in the display
// language lang ("en", "zh"; anything else reads as "en"), its scripts
// marked with nonce.
std::string IndexPage(std::string_view lang, std::string_view target, std::string_view nonce);

// The Content-Security-Policy of a document made with nonce: only its own
// scripts run (those it marks with the nonce, and the modules they import),
// styles come from its own server, nothing is inline, and nothing is reached
// but that server. Model output that slipped past the sanitiser still could
// not run a script, even one served from the same server, nor load a
// resource from elsewhere.
std::string IndexPagePolicy(std::string_view nonce);

// A file of the page, by the name it is served under ("main.js").
struct PageFile {
  std::string_view type;  // its Content-Type
  std::string_view bytes;
};
std::optional<PageFile> PageFileNamed(std::string_view name);
// Every name PageFileNamed serves.
std::vector<std::string_view> PageFileNames();

}  // namespace qm::serve
