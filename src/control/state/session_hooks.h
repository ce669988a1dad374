// What the session asks of the hook runner and the guardian: the hooks the
// controller fires and the independent review of one tool action.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/context/session.h"
#include "base/context.h"
#include "base/error.h"

namespace qm::control {

// The hook runner's events that the controller fires.
class HookRunner {
 public:
  enum class Verdict { None, Allow, Deny };
  virtual ~HookRunner() = default;
  virtual Verdict PermissionRequest(const Context& ctx, std::string_view tool, std::string_view subject,
                                    std::string_view arguments_json) = 0;
  virtual void Notification(const Context& ctx, std::string_view message, std::string_view type) = 0;
  // Session hooks; the defaults do nothing. SessionStart returns the
  // context blocks the hooks gave ("" source: the runner says "startup").
  virtual void SetSessionID(std::string_view /*id*/) {}
  virtual std::vector<std::string> SessionStart(const Context& /*ctx*/, std::string_view /*source*/) { return {}; }
  virtual void SessionEnd(const Context& /*ctx*/, std::string_view /*reason*/) {}
};

// An independent review of one tool action.
class GuardianReviewer {
 public:
  struct Review {
    bool Approved = false;
    std::string Reason;
    Error Err;
  };
  virtual ~GuardianReviewer() = default;
  virtual Review review(const Context& ctx, std::string_view tool, std::string_view arguments_json,
                        const agent::SessionPtr& session) = 0;
};

}  // namespace qm::control
