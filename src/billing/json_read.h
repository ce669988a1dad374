// Reading records from decoded JSON the way Go's decoder fills a struct: keys
// match without regard to case, absent and null members leave a field alone,
// and a member of the wrong JSON type fails with Go's message.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace qm::billing {

class ObjectReader {
 public:
  using ObjectFn = std::function<Result<>(const ObjectReader&)>;
  using EntryFn = std::function<Result<>(const std::string&, const ObjectReader&)>;

  // The top-level value: an object, or null for an empty one. type names the
  // record in messages ("CostQuote").
  static Result<ObjectReader> Root(const nlohmann::json& j, std::string type);

  Result<> String(std::string_view key, std::string& out) const;
  Result<> Bool(std::string_view key, bool& out) const;
  Result<> Double(std::string_view key, double& out) const;
  // fn sees the member as a record of the given type; not called when absent or null.
  Result<> Object(std::string_view key, std::string_view type, const ObjectFn& fn) const;
  // Each element, a record of elem_type, in order.
  Result<> Array(std::string_view key, std::string_view elem_type, const ObjectFn& fn) const;
  // Each member of an object of records of elem_type, in key order.
  Result<> Map(std::string_view key, std::string_view elem_type, const EntryFn& fn) const;

 private:
  ObjectReader(const nlohmann::json* j, std::string type, std::string path)
      : j_(j), type_(std::move(type)), path_(std::move(path)) {}
  const nlohmann::json* Find(std::string_view key) const;
  Error TypeError(const nlohmann::json& v, std::string_view key, std::string_view go_type) const;
  std::string PathTo(std::string_view key) const;

  const nlohmann::json* j_ = nullptr;  // an object, or null for nothing
  std::string type_;
  std::string path_;  // dotted keys from the top-level record
};

}  // namespace qm::billing
