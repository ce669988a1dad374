// The memory tools of a runtime over its fact store: `memory` (search, list
// and read; read-only), `remember` (create or update a fact) and `forget`
// (archive one). Outputs name facts by their provider reference, never by a
// path on disk.
#pragma once

#include "memory/memory.h"
#include "tool/tool.h"

namespace qm::memory {

class RecallTool : public tool::Tool {
 public:
  explicit RecallTool(Store store) : store_(std::move(store)) {}
  std::string Name() const override { return "memory"; }
  std::string Description() const override;
  std::string Schema() const override;
  bool ReadOnly() const override { return true; }
  Result<std::string> Execute(const Context& ctx, std::string_view args) override;

 private:
  Store store_;
};

class RememberTool : public tool::Tool {
 public:
  explicit RememberTool(Store store) : store_(std::move(store)) {}
  std::string Name() const override { return "remember"; }
  std::string Description() const override;
  std::string Schema() const override;
  bool ReadOnly() const override { return false; }
  Result<std::string> Execute(const Context& ctx, std::string_view args) override;

 private:
  Store store_;
};

class ForgetTool : public tool::Tool {
 public:
  explicit ForgetTool(Store store) : store_(std::move(store)) {}
  std::string Name() const override { return "forget"; }
  std::string Description() const override;
  std::string Schema() const override;
  bool ReadOnly() const override { return false; }
  Result<std::string> Execute(const Context& ctx, std::string_view args) override;

 private:
  Store store_;
};

// The remember policy: whether a call may save without asking the user.
struct RememberWriteAssessment {
  bool Allowed = false;
  std::string Reason;  // the first rule that refused, or "new low-risk project fact"
  std::string Name;    // the derived name slug
  std::string Type;
  std::string Scope;
};
// Reads the store, never writes.
RememberWriteAssessment AssessRememberWrite(const Store& store, std::string_view raw_arguments);

// "expires_at": RFC 3339, a date (midnight UTC), "never"/"none" (clear), or "" (keep).
struct Expiry {
  Time At = text::kZeroTime;
  bool Clear = false;
};
Result<Expiry> ParseExpiry(std::string_view s);

}  // namespace qm::memory
