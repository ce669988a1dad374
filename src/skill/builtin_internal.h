// The playbooks of the built-in skills, kept apart from their table.
#pragma once

#include <string_view>

namespace qm::skill {

extern const std::string_view kInitBody;
extern const std::string_view kExploreBody;
extern const std::string_view kResearchBody;
extern const std::string_view kInstallCapabilityBody;
extern const std::string_view kReviewBody;
extern const std::string_view kSecurityReviewBody;
extern const std::string_view kTestBody;

}  // namespace qm::skill
