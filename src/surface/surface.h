// Surface: the name of the front end that drives a runtime ("desktop",
// "cli", "serve", "remote", "bot"); runtime assembly, the HTTP layer and
// telemetry use it.
#pragma once

#include <string>
#include <string_view>

namespace qm::surface {

class Surface {
 public:
  Surface() = default;
  explicit Surface(std::string_view s) : s_(s) {}
  // One of the five names, compared exactly.
  bool Valid() const { return s_ == "desktop" || s_ == "cli" || s_ == "serve" || s_ == "remote" || s_ == "bot"; }
  const std::string& String() const { return s_; }
  // Itself when valid, else the fallback.
  Surface Or(const Surface& fallback) const { return Valid() ? *this : fallback; }
  bool operator==(const Surface&) const = default;

 private:
  std::string s_;
};

inline const Surface kDesktop{"desktop"}, kCLI{"cli"}, kServe{"serve"}, kRemote{"remote"}, kBot{"bot"};

}  // namespace qm::surface
