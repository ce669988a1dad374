/*
 * Asks a balance endpoint for a provider's wallets, decodes the answer and lets many callers share
 * it. Get answers from stored state while the last attempt is recent; otherwise one caller fetches
 * with the mutex released, and the others wait on its Flight and then loop back to read what it
 * stored. FetchWithClient reads a capped body before it looks at the status, then decodes.
 * Currency codes are mapped only to match and label wallets, while the amounts stay text
 * throughout.
 */
#include "billing/balance.h"

#include <algorithm>
#include <condition_variable>
#include <tuple>

#include <nlohmann/json.hpp>

#include "json/decode.h"
#include "json/record.h"
#include "json/writer.h"
#include "netclient/http.h"
#include "netclient/proxy.h"
#include "text/strings.h"
#include "url/url.h"

namespace qm::billing {
namespace {

// Wallet codes are narrower than NormalizeCurrency: only the two currencies
// wallets are known to hold.
std::string normalizeCurrency(std::string_view text) {
  const std::string up = text::ToUpper(text::TrimSpace(text));
  // Both the ordinary and the full-width yen sign count as CNY, so " rmb " and either sign all
  // match one wallet. Any other code gives an empty string, which callers read as "not known".
  if (up == "CNY" || up == "CNH" || up == "RMB" || up == "\u00a5" || up == "\uffe5") return "CNY";
  if (up == "USD" || up == "US$" || up == "$") return "USD";
  return "";
}

std::string symbol(std::string_view currency) {
  const std::string up = text::ToUpper(currency);
  if (up == "CNY" || up == "RMB") return "\u00a5";
  if (up == "USD") return "$";
  if (currency.empty()) return "";
  // An unknown code is kept as received and set off by a space: "EUR" with "7" shows as "EUR 7".
  return std::string(currency) + " ";
}

std::string Line(const Info& info) { return symbol(info.Currency) + std::string(text::TrimSpace(info.TotalBalance)); }

// Go's default transport: proxies from the environment, read once.
const std::shared_ptr<const netclient::Client>& OwnClient() {
  // Built on the first call and then shared; initialising a function static is thread-safe, so
  // concurrent first callers get one client.
  static const std::shared_ptr<const netclient::Client> client = std::make_shared<const netclient::Client>(
      netclient::NewTransportWithProxy({}, netclient::EnvProxyFunc(netclient::EnvProxyConfigFromEnvironment())));
  return client;
}

// Reads at most limit bytes; a failing read keeps what came before it.
std::string ReadCapped(netclient::Body& body, size_t limit) {
  std::string out;
  char buf[16384];
  while (out.size() < limit) {
    // The last read asks only for what is left, so the result never exceeds limit.
    auto n = body.Read(buf, std::min(sizeof buf, limit - out.size()));
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// Absent keys leave the defaults in place, so "{}" decodes to an unavailable balance without
// wallets. A value of the wrong type fails the whole answer, even when earlier wallets were read.
Result<Balance> DecodeWallet(std::string_view body) {
  QM_ASSIGN_OR_RETURN(nlohmann::json j, json::Decode(body));
  QM_ASSIGN_OR_RETURN(json::Record r, json::Record::Root(j, "walletAnswer", "billing.walletAnswer"));
  Balance b;
  QM_TRY(r.Bool("is_available", b.Available));
  QM_TRY(r.Records("balance_infos", "walletInfo", "billing.walletInfo", [&](const json::Record& item) -> Result<> {
    Info info;
    QM_TRY(item.String("currency", info.Currency));
    QM_TRY(item.String("total_balance", info.TotalBalance));
    QM_TRY(item.String("granted_balance", info.GrantedBalance));
    QM_TRY(item.String("topped_up_balance", info.ToppedUpBalance));
    b.Infos.push_back(std::move(info));
    return Ok();
  }));
  return b;
}

}  // namespace

// Aliases fold into one code and unknown codes are kept in upper case, so wallets "rmb", "CNH" and
// "" give just {"CNY"}. A blank currency adds nothing.
std::vector<std::string> Balance::Currencies() const {
  std::vector<std::string> out;
  for (const Info& info : Infos) {
    std::string code = normalizeCurrency(info.Currency);
    if (code.empty()) code = text::ToUpper(text::TrimSpace(info.Currency));
    if (code.empty()) continue;
    if (std::find(out.begin(), out.end(), code) == out.end()) out.push_back(std::move(code));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string Balance::PrimaryCurrency() const {
  const std::vector<std::string> codes = Currencies();
  if (codes.size() == 1 && (codes[0] == "CNY" || codes[0] == "USD")) return codes[0];
  return "";
}

bool Balance::MultiCurrency() const { return Currencies().size() > 1; }

// An unknown requested currency such as "EUR" counts as no preference. The fallback is the first
// CNY wallet, or the first wallet received when there is none.
std::string Balance::DisplayForCurrency(std::string_view currency) const {
  if (Infos.empty()) return "";
  const std::string want = normalizeCurrency(currency);
  if (!want.empty()) {
    for (const Info& info : Infos) {
      if (normalizeCurrency(info.Currency) == want) return Line(info);
    }
  }
  const Info* chosen = &Infos.front();
  for (const Info& info : Infos) {
    if (normalizeCurrency(info.Currency) == "CNY") {
      chosen = &info;
      break;
    }
  }
  const std::string line = Line(*chosen);
  if (want.empty()) return line;
  std::string have = normalizeCurrency(chosen->Currency);
  if (have.empty()) have = text::ToUpper(text::TrimSpace(chosen->Currency));
  if (!have.empty() && have != want) return have + " " + line;  // the requested wallet is absent
  return line;
}

void WriteJSON(json::Writer& w, const Balance& b) {
  w.BeginObject().KeyBool("Available", b.Available).Key("Infos").BeginArray();
  for (const Info& i : b.Infos) {
    w.BeginObject()
        .KeyString("Currency", i.Currency)
        .KeyString("TotalBalance", i.TotalBalance)
        .KeyString("GrantedBalance", i.GrantedBalance)
        .KeyString("ToppedUpBalance", i.ToppedUpBalance)
        .EndObject();
  }
  w.EndArray().EndObject();
}

Result<std::optional<Balance>> FetchWithClient(const Context& ctx, std::shared_ptr<const netclient::Client> client,
                                               std::string_view endpoint, std::string_view api_key) {
  const std::string address(text::TrimSpace(endpoint));
  if (address.empty()) return std::optional<Balance>();  // no balance configured
  Context req_ctx = ctx;
  CancelFunc cancel;
  // Only the package's own client gets the time limit here; a request through a given client is
  // bounded by ctx alone.
  if (!client) {
    client = OwnClient();
    std::tie(req_ctx, cancel) = WithTimeout(ctx, kBalanceClientTimeout);
  }
  // Parsed only as a check: a malformed address returns its error before any request is built.
  QM_TRY(url::Parse(address));

  netclient::Request req;
  req.method = "GET";
  req.url = address;
  req.header.Set("Accept", "application/json");
  if (!api_key.empty()) req.header.Set("Authorization", "Bearer " + std::string(api_key));

  Result<netclient::Response> resp = client->Do(req_ctx, std::move(req));
  if (!resp) {
    cancel();
    return Fail(std::move(resp).error());
  }
  // The body is read before the status check because the error text quotes it, and before cancel,
  // since the context also covers the reading.
  const std::string body = ReadCapped(*resp->body, kBalanceBodyLimit);
  resp->body->Close();
  cancel();
  if (resp->status_code != 200) {
    return Fail(Errorf("balance: status {}: {}", resp->status_code, text::TrimSpace(body)));
  }
  auto balance = DecodeWallet(body);
  if (!balance) return Fail(Wrap(std::move(balance).error(), "balance: decode"));
  return std::optional<Balance>(std::move(*balance));
}

// ---- Cache ----

struct Cache::Flight {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;

  // done is set under the lock and never cleared, so a waiter that arrives after this returns at
  // once.
  void Fire() {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  }
};

namespace {

// True when the flight ended, false when ctx ended first.
template <class F>
bool WaitFlight(const std::shared_ptr<F>& flight, const Context& ctx) {
  // The callback takes the flight's mutex so that its notify cannot fall between a waiter's check
  // of the condition and its sleep, which would lose the wakeup. It holds the flight by shared
  // pointer to keep it alive while registered.
  const uint64_t id = ctx.OnDone([flight] {
    std::lock_guard lock(flight->mu);
    flight->cv.notify_all();
  });
  bool done = false;
  {
    std::unique_lock lock(flight->mu);
    flight->cv.wait(lock, [&] { return flight->done || ctx.Done(); });
    // Read under the lock; when the flight and ctx have both ended, the flight wins and the caller
    // gets the stored result.
    done = flight->done;
  }
  ctx.RemoveOnDone(id);
  return done;
}

}  // namespace

Cache::Cache(std::shared_ptr<const netclient::Client> client, std::string_view endpoint, std::string_view api_key,
             Clock* clock)
    : client_(std::move(client)), endpoint_(text::TrimSpace(endpoint)), api_key_(api_key), clock_(clock) {}

// Call with mu_ held. A balance up to and including 5 minutes old wins over a later error; past
// that the error shows.
Result<std::optional<Balance>> Cache::StoredLocked(Time now) const {
  if (balance_ && last_success_ && now - *last_success_ <= kStale) return balance_;
  if (err_) return Fail(err_);
  return std::optional<Balance>();
}

Result<std::optional<Balance>> Cache::Get(const Context& ctx) {
  // Without a key the wallet answers nothing but a refusal: no request leaves.
  if (endpoint_.empty() || text::TrimSpace(api_key_).empty()) return std::optional<Balance>();
  while (true) {
    std::unique_lock lock(mu_);
    // At exactly 30 s the stored result no longer counts and a new fetch may start.
    if (last_attempt_ && clock().Now() - *last_attempt_ < kReuse) return StoredLocked(clock().Now());
    if (!inflight_) {
      auto flight = std::make_shared<Flight>();
      inflight_ = flight;
      lock.unlock();
      // The mutex is never held across the request; the fetch runs under this
      // caller's context, so its cancellation ends it for every waiter.
      Result<std::optional<Balance>> r = FetchWithClient(ctx, client_, endpoint_, api_key_);
      lock.lock();
      const Time now = clock().Now();
      // Stamped after the request, so a slow fetch does not use up its own 30 s.
      last_attempt_ = now;
      if (r) {
        balance_ = std::move(*r);
        last_success_ = now;
        err_ = Error();
      } else {
        // balance_ and last_success_ stay as they were, so StoredLocked can still serve the older
        // balance, to this caller too.
        err_ = std::move(r).error();
      }
      Result<std::optional<Balance>> out = StoredLocked(now);
      // The result is stored and inflight_ cleared before the waiters wake, so on their next pass
      // they find the fresh attempt, not this ended flight. The locks nest as mu_, then the
      // flight's; WaitFlight runs without mu_.
      inflight_.reset();
      flight->Fire();
      return out;
    }
    std::shared_ptr<Flight> flight = inflight_;
    lock.unlock();
    if (!WaitFlight(flight, ctx)) return Fail(ctx.Err());
  }
}

std::shared_ptr<billing::Cache> Store::Cache(std::shared_ptr<const netclient::Client> client, std::string_view endpoint,
                                             std::string_view api_key) {
  std::string key(text::TrimSpace(endpoint));
  // The NUL keeps endpoint and key apart: "ab" with "c" and "a" with "bc" would otherwise share
  // one entry. The API key is not trimmed, so keys that differ in spaces get separate caches.
  key += '\0';
  key += api_key;
  std::lock_guard lock(mu_);
  auto& slot = caches_[key];
  if (!slot) slot = std::make_shared<billing::Cache>(std::move(client), endpoint, api_key, clock_);
  return slot;
}

}  // namespace qm::billing
