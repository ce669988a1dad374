// Go's fmt.Sprintf verbs on C++ values, so Go messages port verbatim:
//   text::Sprintf("open %s: %w", path, err), text::Sprintf("%-8s|%5.2f", name, x)
// Verbs: %v %s %q %d %x %X %o %b %c %U %t %f %F %e %E %g %G %w and %%; flags
// '-' '+' '#' ' ' '0', width and precision (also '*'). Wrong or missing
// arguments print Go's "%!d(string=x)", "%!d(MISSING)" and "%!(EXTRA int=1)".
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "text/duration.h"

namespace qm::text {

// One formatting argument, as Go's fmt sees its kind.
struct Arg {
  enum class Kind : uint8_t { Nil, Bool, Int, Uint, Float, String, Error, List };
  Kind kind = Kind::Nil;
  const char* type = "<nil>";  // Go's name of the type, shown by bad-verb texts
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  int float_bits = 64;
  std::string_view s;  // String: a borrowed text ...
  std::string owned;   // ... or an owned one (owns_text)
  bool owns_text = false;
  bool stringer = false;  // owned replaces the value for %v %s %q %x %X (Go's Stringer)
  qm::Error err;
  std::vector<Arg> list;

  std::string_view Text() const { return owns_text ? std::string_view(owned) : s; }
};

template <class T>
Arg MakeArg(const T& v);

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
constexpr const char* IntTypeName() {
  if constexpr (std::is_same_v<T, char> || std::is_same_v<T, char32_t>)
    return "int32";
  else if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1)
      return "int8";
    else if constexpr (sizeof(T) == 2)
      return "int16";
    else if constexpr (std::is_same_v<T, int>)
      return "int";
    else if constexpr (sizeof(T) == 4)
      return "int32";
    else
      return "int64";
  } else {
    if constexpr (sizeof(T) == 1)
      return "uint8";
    else if constexpr (sizeof(T) == 2)
      return "uint16";
    else if constexpr (std::is_same_v<T, unsigned>)
      return "uint";
    else if constexpr (sizeof(T) == 4)
      return "uint32";
    else
      return "uint64";
  }
}

Arg StringArg(std::string_view s);
Arg ErrorArg(const qm::Error& e);
Arg OwnedStringer(std::string text, const char* type);
void AppendSprintf(std::string& out, std::string_view format, std::span<const Arg> args, std::vector<size_t>* wrapped);

}  // namespace detail

template <class T>
Arg MakeArg(const T& v) {
  using D = std::remove_cvref_t<T>;
  Arg a;
  if constexpr (std::is_same_v<D, bool>) {
    a.kind = Arg::Kind::Bool;
    a.type = "bool";
    a.b = v;
  } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
    return a;
  } else if constexpr (std::is_integral_v<D>) {
    if constexpr (std::is_signed_v<D> || std::is_same_v<D, char32_t>) {
      a.kind = Arg::Kind::Int;
      a.i = static_cast<int64_t>(v);
    } else {
      a.kind = Arg::Kind::Uint;
      a.u = static_cast<uint64_t>(v);
    }
    a.type = detail::IntTypeName<D>();
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = Arg::Kind::Float;
    a.f = static_cast<double>(v);
    a.float_bits = std::is_same_v<D, float> ? 32 : 64;
    a.type = a.float_bits == 32 ? "float32" : "float64";
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    if constexpr (std::is_pointer_v<D>) {
      if (v == nullptr) return a;
    }
    return detail::StringArg(std::string_view(v));
  } else if constexpr (std::is_same_v<D, qm::Error>) {
    return detail::ErrorArg(v);
  } else if constexpr (detail::IsDuration<D>::value) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(v);
    a = detail::OwnedStringer(FormatDuration(ns), "time.Duration");
    a.kind = Arg::Kind::Int;
    a.i = ns.count();
  } else if constexpr (detail::IsVector<D>::value) {
    a.kind = Arg::Kind::List;
    a.type = "[]";  // element types are not spelled out
    a.list.reserve(v.size());
    for (const auto& e : v) a.list.push_back(MakeArg(e));
    if constexpr (std::is_convertible_v<const typename D::value_type&, std::string_view>) a.type = "[]string";
  } else if constexpr (fmt::is_formattable<D>::value) {
    // A type with its own text is Go's Stringer.
    return detail::OwnedStringer(fmt::format("{}", v), "stringer");
  } else if constexpr (std::is_enum_v<D>) {
    return MakeArg(static_cast<std::underlying_type_t<D>>(v));
  } else {
    static_assert(sizeof(D) == 0, "Sprintf: no Go formatting for this type");
  }
  return a;
}

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  const std::array<Arg, sizeof...(Args)> list{MakeArg(args)...};
  std::string out;
  detail::AppendSprintf(out, format, list, nullptr);
  return out;
}

// fmt.Errorf: the Sprintf text as an error that wraps the errors given to %w,
// so Is and As see through it. (qm::Errorf takes fmt syntax; the names differ
// because a qm::Error argument would make one name ambiguous.)
Error GoErrorfFromArgs(std::string_view format, std::span<const Arg> args);
template <class... Args>
Error GoErrorf(std::string_view format, const Args&... args) {
  const std::array<Arg, sizeof...(Args)> list{MakeArg(args)...};
  return GoErrorfFromArgs(format, list);
}

}  // namespace qm::text
