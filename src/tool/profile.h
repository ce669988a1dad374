// A tool that delegates can say which model and effort the call will use,
// so the tool events of the call show the sub-agent's profile.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::tool {

struct Profile {
  std::string Name;
  int64_t Count = 0;
  std::string Model;
  std::string Effort;
  bool operator==(const Profile&) const = default;
};

class ProfileResolver {
 public:
  virtual ~ProfileResolver() = default;
  // From the call's raw arguments; nullopt when the call delegates nothing.
  virtual std::optional<Profile> ResolveProfile(std::string_view args) const = 0;
};

}  // namespace qm::tool
