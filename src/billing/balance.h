// A provider's wallet balance, fetched from its balance endpoint with the API
// key and kept in a shared cache so that the pane status can ask often.
// Wallet amounts are shown exactly as received: never parsed, converted or
// added, and never part of a cost quote.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace qm::json {
class Writer;
}
namespace qm::netclient {
class Client;
}

namespace qm::billing {

// One wallet, texts exactly as received.
struct Info {
  std::string Currency;
  std::string TotalBalance;
  std::string GrantedBalance;
  std::string ToppedUpBalance;

  bool operator==(const Info&) const = default;
};

struct Balance {
  bool Available = false;   // the provider's own flag for the account
  std::vector<Info> Infos;  // in the order received

  // Wallet currency codes, each once, sorted.
  std::vector<std::string> Currencies() const;
  // The only currency when it is "CNY" or "USD"; else empty.
  std::string PrimaryCurrency() const;
  bool MultiCurrency() const;
  std::string Display() const { return DisplayForCurrency(""); }
  // The wallet line to show, preferring the wallet of the currency; names
  // the real currency when the requested one has no wallet ("USD $5.00").
  std::string DisplayForCurrency(std::string_view currency) const;

  bool operator==(const Balance&) const = default;
};

// Keys are the field names: {"Available":..,"Infos":[{"Currency":..,...}]}.
void WriteJSON(json::Writer& w, const Balance& b);

// ---- Fetching ----

inline constexpr size_t kBalanceBodyLimit = 65536;
// The overall limit of a request through the package's own client.
inline constexpr Duration kBalanceClientTimeout = std::chrono::seconds(12);

// One GET with the key as a bearer token, no caching. An empty endpoint gives
// no balance and no error; an absent client means the package's own, which
// takes proxies from the environment and bounds the request to 12 s.
// Errors: the transport's, "balance: status 500: <body>", "balance: decode: ...".
Result<std::optional<Balance>> FetchWithClient(const Context& ctx, std::shared_ptr<const netclient::Client> client,
                                               std::string_view endpoint, std::string_view api_key);

// One endpoint and key. At most one fetch runs at a time; for 30 s after any
// attempt callers get the stored result without a request; a balance fetched
// in the last 5 minutes hides later failures.
class Cache {
 public:
  Cache(std::shared_ptr<const netclient::Client> client, std::string_view endpoint, std::string_view api_key,
        Clock* clock = nullptr);
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // No balance and no error when no endpoint is configured. A caller whose
  // context ends while another's fetch runs gets the context's error.
  Result<std::optional<Balance>> Get(const Context& ctx);

  static constexpr Duration kReuse = std::chrono::seconds(30);
  static constexpr Duration kStale = std::chrono::minutes(5);

 private:
  struct Flight;
  Result<std::optional<Balance>> StoredLocked(Time now) const;
  Clock& clock() const { return clock_ ? *clock_ : DefaultClock(); }

  const std::shared_ptr<const netclient::Client> client_;
  const std::string endpoint_;
  const std::string api_key_;
  Clock* const clock_;

  mutable std::mutex mu_;
  std::optional<Time> last_attempt_;
  std::optional<Time> last_success_;
  std::optional<Balance> balance_;
  Error err_;
  std::shared_ptr<Flight> inflight_;
};

// The caches of one process, one per endpoint and key.
class Store {
 public:
  explicit Store(Clock* clock = nullptr) : clock_(clock) {}

  // The shared cache of the endpoint and key, created on first use; a client
  // passed for an existing cache is ignored.
  std::shared_ptr<billing::Cache> Cache(std::shared_ptr<const netclient::Client> client, std::string_view endpoint,
                                        std::string_view api_key);

 private:
  Clock* const clock_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<billing::Cache>> caches_;
};

}  // namespace qm::billing
