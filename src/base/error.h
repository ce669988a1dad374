// Errors as values: a message chain with optional typed payloads and sentinel
// identities. Result<T> is a std::expected<T, Error> that must not be ignored.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace qm {

class Error {
 public:
  // An empty Error is not an error; it exists so Error can live in containers.
  Error() = default;

  // A plain error with the given message (errors.New).
  static Error New(std::string message);
  // A sentinel: compare with Is; copies keep the identity. Its message is never
  // freed, because sentinels are statics that threads outliving main still copy.
  static Error Sentinel(std::string message);
  // An error carrying a typed payload found with As<T>. The message is given.
  template <class T>
  static Error Typed(T payload, std::string message);
  // The same, wrapping cause: Is and As also look through it.
  template <class T>
  static Error Typed(T payload, std::string message, Error cause);
  // An error whose message is given but which wraps cause, for "%w" in the middle of a text.
  static Error WithCause(std::string message, Error cause);
  // Several errors at once (errors.Join): messages joined by a newline.
  static Error Join(std::vector<Error> errs);

  explicit operator bool() const { return node_ != nullptr; }
  bool IsNil() const { return node_ == nullptr; }

  // The full message, "prefix: inner" for wrapped errors.
  const std::string& Message() const;
  // The error this one wraps, or an empty Error.
  Error Unwrap() const;

  bool SameIdentity(const Error& other) const { return node_ && node_ == other.node_; }

  struct Node;

 private:
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;

  friend bool Is(const Error& err, const Error& target);
  template <class T>
  friend const T* As(const Error& err);
  const void* PayloadOf(std::type_index type) const;
  static Error MakeTyped(std::shared_ptr<void> payload, std::type_index type, std::string message,
                         Error cause = Error());
};

// Wrap gives "prefix: inner"; the prefix is a fmt format string.
Error WrapMessage(Error cause, std::string prefix);
template <class... Args>
Error Wrap(Error cause, fmt::format_string<Args...> f, Args&&... args) {
  return WrapMessage(std::move(cause), fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

// Is reports whether target's identity appears in err's chain.
bool Is(const Error& err, const Error& target);

// As finds the first payload of type T in err's chain.
template <class T>
const T* As(const Error& err) {
  return static_cast<const T*>(err.PayloadOf(std::type_index(typeid(T))));
}

template <class T>
Error Error::Typed(T payload, std::string message) {
  return MakeTyped(std::make_shared<T>(std::move(payload)), std::type_index(typeid(T)), std::move(message));
}
template <class T>
Error Error::Typed(T payload, std::string message, Error cause) {
  return MakeTyped(std::make_shared<T>(std::move(payload)), std::type_index(typeid(T)), std::move(message),
                   std::move(cause));
}

// A std::expected<T, Error> that may not be dropped unlooked-at: a discarded
// failure is a lost one. Where ignoring it is right, say so with (void).
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  using Base::operator=;
  constexpr Result() = default;
  constexpr Result(const Base& b) : Base(b) {}
  constexpr Result(Base&& b) : Base(std::move(b)) {}
};

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Errorf(f, std::forward<Args>(args)...));
}

// The error of a result, or an empty Error when it holds a value.
template <class T>
Error ErrorOf(const Result<T>& r) {
  return r.has_value() ? Error() : r.error();
}

inline Result<> Ok() { return {}; }

}  // namespace qm

// Propagate a failed Result from the enclosing function.
#define QM_TRY(expr)                                                           \
  do {                                                                         \
    auto&& qm_try_result_ = (expr);                                            \
    if (!qm_try_result_) return ::qm::Fail(std::move(qm_try_result_).error()); \
  } while (0)

#define QM_CONCAT_INNER_(a, b) a##b
#define QM_CONCAT_(a, b) QM_CONCAT_INNER_(a, b)
// QM_ASSIGN_OR_RETURN(auto x, Compute()); binds the value or returns the error.
#define QM_ASSIGN_OR_RETURN(lhs, expr) QM_ASSIGN_OR_RETURN_IMPL_(QM_CONCAT_(qm_aor_, __LINE__), lhs, expr)
#define QM_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)      \
  auto tmp = (expr);                                   \
  if (!tmp) return ::qm::Fail(std::move(tmp).error()); \
  lhs = std::move(*tmp)

template <>
struct fmt::formatter<qm::Error> : fmt::formatter<std::string_view> {
  auto format(const qm::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? std::string_view(e.Message()) : "<nil>", ctx);
  }
};
