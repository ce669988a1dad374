// The serve fixture for tests in mode "ask": submitting a turn while
// allowing every approval card it raises, over POST /approve.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "serve_fixture_test.h"

namespace qm::servetest {

class ApprovingServeFixture : public ServeFixture {
 protected:
  // Allows every approval card not seen before; the tools they asked for.
  std::vector<std::string> approveNew() {
    std::vector<std::string> tools;
    for (const nlohmann::json& e : events()) {
      if (e["kind"] != "approval_request" || !e.contains("approval")) continue;
      const std::string id = e["approval"].value("id", "");
      if (id.empty() || !approved_.insert(id).second) continue;
      tools.push_back(e["approval"].value("tool", ""));
      EXPECT_EQ(
          call(port_, "POST", "/approve", nlohmann::json{{"id", id}, {"allow", true}, {"session", false}}.dump()).status /
              100,
          2);
    }
    return tools;
  }

  // Submits, allowing what is asked, until the final answer lands.
  std::vector<std::string> submitApproving(const std::string& input, const std::string& answer,
                                           std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::vector<std::string> asked;
    const Reply r = submitOnly(input);
    EXPECT_EQ(r.status, 202) << r.body;
    EXPECT_TRUE(eventually(
        [&] {
          for (auto& t : approveNew()) asked.push_back(t);
          return answered(answer);
        },
        limit))
        << input;
    return asked;
  }

  std::set<std::string> approved_;
};

}  // namespace qm::servetest
