/*
 * Checks wallet formatting on hand-made balances, then fetching and caching against a local test
 * server. The fetch tests queue ready answers or install a handler that holds its answer back, and
 * count the requests that arrived to tell a cached result from a new one. Expiry is driven by a
 * fake clock, while the tests of shared and cancelled fetches use real threads and short sleeps.
 */
#include "billing/balance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "json/writer.h"
#include "netclient/http.h"
#include "testing/http_server.h"

namespace qm::billing {
namespace {

using qm::testing::HTTPTestServer;
using qm::testing::Response;

// Sets the granted amount to "0" and the topped-up amount to the total, so a test names only
// currency and total.
Balance Wallets(std::vector<std::pair<std::string, std::string>> wallets) {
  Balance b;
  b.Available = true;
  for (auto& [currency, total] : wallets) b.Infos.push_back(Info{currency, total, "0", total});
  return b;
}

// Covers the choice of wallet and its label. Asking a USD-only balance for CNY puts the real code
// in front, while a balance with both currencies shows CNY unless USD is requested.
TEST(BalanceDisplayTest, WalletLines) {
  Balance usd = Wallets({{"USD", "5.00"}});
  EXPECT_EQ(usd.Display(), "$5.00");
  EXPECT_EQ(usd.DisplayForCurrency("CNY"), "USD $5.00");
  EXPECT_EQ(usd.PrimaryCurrency(), "USD");
  EXPECT_FALSE(usd.MultiCurrency());

  // CNY comes second and has spaces around its amount, so this checks both that CNY is preferred
  // over the first wallet and that the shown amount is trimmed.
  Balance two = Wallets({{"USD", "3"}, {"CNY", " 12.50 "}});
  EXPECT_EQ(two.Display(), "\u00a512.50");
  EXPECT_EQ(two.DisplayForCurrency("usd"), "$3");
  EXPECT_EQ(two.DisplayForCurrency("EUR"), "\u00a512.50");  // no wallet code: as with none
  EXPECT_EQ(two.DisplayForCurrency("rmb"), "\u00a512.50");
  EXPECT_TRUE(two.MultiCurrency());
  EXPECT_EQ(two.PrimaryCurrency(), "");
  EXPECT_EQ(two.Currencies(), (std::vector<std::string>{"CNY", "USD"}));

  Balance eur = Wallets({{"EUR", "7"}});
  EXPECT_EQ(eur.Currencies(), (std::vector<std::string>{"EUR"}));
  EXPECT_EQ(eur.PrimaryCurrency(), "");
  EXPECT_EQ(eur.Display(), "EUR 7");
  EXPECT_EQ(eur.DisplayForCurrency("usd"), "EUR EUR 7");

  // Two aliases of one currency and a blank one: Currencies folds them to a single code, and
  // Display takes the first wallet that maps to CNY, the one holding "1".
  Balance aliases = Wallets({{"rmb", "1"}, {"CNH", "2"}, {"", "3"}});
  EXPECT_EQ(aliases.Currencies(), (std::vector<std::string>{"CNY"}));
  EXPECT_EQ(aliases.Display(), "\u00a51");
  EXPECT_EQ(Balance{}.Display(), "");
}

TEST(BalanceDisplayTest, JSONUsesFieldNames) {
  json::Writer w;
  WriteJSON(w, Wallets({{"CNY", "1"}}));
  EXPECT_EQ(
      *std::move(w).Finish(),
      R"({"Available":true,"Infos":[{"Currency":"CNY","TotalBalance":"1","GrantedBalance":"0","ToppedUpBalance":"1"}]})");
}

class BalanceFetchTest : public ::testing::Test {
 protected:
  // Built without a proxy function, unlike the package's own client, which takes its proxies from
  // the environment.
  std::shared_ptr<const netclient::Client> client_ =
      std::make_shared<netclient::Client>(netclient::NewTransportWithProxy({}, nullptr));
  HTTPTestServer server_;
  // Must stay declared after server_, since members are initialised in order and this one calls
  // URL() on it.
  std::string url_ = server_.URL() + "/user/balance";
};

// The unknown keys "extra" and "other" must be ignored, and the second wallet leaves out two
// amounts, which must decode as empty strings.
constexpr const char* kWallet =
    R"({"is_available":true,"balance_infos":[{"currency":"CNY","total_balance":"12.50","granted_balance":"2.50",)"
    R"("topped_up_balance":"10.00","extra":1},{"currency":"USD","total_balance":"3"}],"other":[1,2]})";

TEST_F(BalanceFetchTest, DecodesTheWalletAnswer) {
  server_.Enqueue(Response::JSON(200, kWallet));
  // The spaces around the address check that it is trimmed before use; the path the server records
  // below carries none.
  auto got = FetchWithClient(Background(), client_, "  " + url_ + " ", "sk-test");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_TRUE(got->has_value());
  const Balance& b = **got;
  EXPECT_TRUE(b.Available);
  ASSERT_EQ(b.Infos.size(), 2u);
  EXPECT_EQ(b.Infos[0], (Info{"CNY", "12.50", "2.50", "10.00"}));
  EXPECT_EQ(b.Infos[1], (Info{"USD", "3", "", ""}));

  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/user/balance");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer sk-test");
}

// An answer of "{}" is still a balance, with default fields, and differs from the empty optional
// that a missing endpoint gives.
TEST_F(BalanceFetchTest, NoKeyNoAuthorization) {
  server_.Enqueue(Response::JSON(200, "{}"));
  auto got = FetchWithClient(Background(), client_, url_, "");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_FALSE((*got)->Available);
  EXPECT_TRUE((*got)->Infos.empty());
  EXPECT_FALSE(server_.Requests().at(0).headers.Has("Authorization"));
}

// Blank endpoints succeed without a balance on both routes, the direct fetch and the cache, even
// though a key is given.
TEST_F(BalanceFetchTest, EmptyEndpointMakesNoRequest) {
  auto got = FetchWithClient(Background(), client_, "   ", "key");
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
  Cache cache(client_, "", "key");
  auto cached = cache.Get(Background());
  ASSERT_TRUE(cached.has_value());
  EXPECT_FALSE(cached->has_value());
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(BalanceFetchTest, ErrorTexts) {
  struct Case {
    Response response;
    std::string want;  // message prefix
  };
  // At 100000 bytes this is longer than the 65536 that are read, so the error must quote exactly
  // 65536 of them.
  std::string big_error(100000, 'x');
  // The 70000 spaces sit inside a JSON string, so the cut at 65536 bytes falls before its closing
  // quote and the decoder sees an unfinished document.
  std::string cut_json = R"({"is_available":true,"pad":")" + std::string(70000, ' ') + R"("})";
  const std::vector<Case> cases = {
      {Response::Text(500, "oops\n"), "balance: status 500: oops"},
      {Response::Text(200, "<html>nope</html>"),
       "balance: decode: invalid character '<' looking for beginning of value"},
      {Response::JSON(200, R"({"balance_infos":[{"currency":5}]})"),
       "balance: decode: json: cannot unmarshal number into Go struct field walletInfo.balance_infos.currency of type "
       "string"},
      {Response::JSON(200, R"({"is_available":"yes"})"), "balance: decode: json: cannot unmarshal string"},
      {Response::JSON(200, cut_json), "balance: decode: unexpected end of JSON input"},
      {Response::Text(503, big_error), "balance: status 503: " + std::string(65536, 'x')},
  };
  for (const auto& c : cases) {
    server_.Enqueue(c.response);
    auto got = FetchWithClient(Background(), client_, url_, "k");
    ASSERT_FALSE(got.has_value()) << c.want;
    const std::string& msg = got.error().Message();
    EXPECT_EQ(msg.substr(0, c.want.size()), c.want);
    // The prefix comparison alone would also pass for a longer message, so this case compares the
    // length as well.
    if (c.want.rfind("balance: status 503", 0) == 0) {
      EXPECT_EQ(msg.size(), c.want.size());  // the body is cut at the limit
    }
  }
}

TEST_F(BalanceFetchTest, TransportAndRequestErrorsPassThrough) {
  // The address is taken while the server still runs; stopping it then leaves a well-formed URL
  // that nothing answers.
  const std::string dead = server_.URL() + "/x";
  server_.Stop();
  auto got = FetchWithClient(Background(), client_, dead, "k");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message().rfind("Get \"" + dead + "\": ", 0), 0u) << got.error().Message();

  // The bracket is never closed, so parsing the address fails before the client is used, and the
  // error carries no "balance:" prefix.
  got = FetchWithClient(Background(), client_, "http://[::1", "k");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message().rfind("parse ", 0), 0u) << got.error().Message();
}

// A null client selects the package's own, so proxy settings in the environment apply to this
// test.
TEST_F(BalanceFetchTest, OwnClientWhenNoneIsGiven) {
  server_.Enqueue(Response::JSON(200, kWallet));
  auto got = FetchWithClient(Background(), nullptr, url_, "k");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ((*got)->Display(), "\u00a512.50");
}

// The handler holds its answer until release is set, which keeps the first fetch in flight while
// the other callers arrive.
TEST_F(BalanceFetchTest, TenColdCallersShareOneRequest) {
  std::atomic<bool> release{false};
  server_.Handle("GET", "/user/balance", [&](const qm::testing::Request&, qm::testing::ResponseWriter& w) {
    while (!release.load() && !w.Stopping()) w.Sleep(std::chrono::milliseconds(5));
    w.Status(200);
    w.Header("Content-Type", "application/json");
    w.Body(kWallet);
  });
  Cache cache(client_, url_, "k");
  std::vector<std::thread> callers;
  // Filled in advance with ten entries, so each thread assigns only its own slot and the vector
  // never grows while they run.
  std::vector<Result<std::optional<Balance>>> results(10, std::optional<Balance>());
  for (int i = 0; i < 10; ++i) {
    callers.emplace_back([&, i] { results[i] = cache.Get(Background()); });
  }
  ASSERT_TRUE(server_.WaitForRequests(1, std::chrono::seconds(5)));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let every caller reach the cache
  release = true;
  for (auto& t : callers) t.join();
  // A caller that came after the answer would get the stored result and also send nothing, so the
  // pause above is what makes the callers meet in one fetch.
  EXPECT_EQ(server_.Requests().size(), 1u);
  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->Infos.size(), 2u);
  }
}

TEST_F(BalanceFetchTest, FailuresAreReusedFor30Seconds) {
  FakeClock clock;
  Cache cache(client_, url_, "k", &clock);
  server_.Enqueue(Response::Text(500, "oops\n"));
  auto first = cache.Get(Background());
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().Message(), "balance: status 500: oops");

  // 29 s after the failure is still inside the 30 s window, so the stored error comes back and the
  // request count stays at one.
  clock.Advance(std::chrono::seconds(29));
  auto again = cache.Get(Background());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "balance: status 500: oops");
  EXPECT_EQ(server_.Requests().size(), 1u);

  // Now 31 s after the failure, so the next call sends a second request and its success replaces
  // the error.
  clock.Advance(std::chrono::seconds(2));
  server_.Enqueue(Response::JSON(200, kWallet));
  auto fresh = cache.Get(Background());
  ASSERT_TRUE(fresh.has_value()) << fresh.error().Message();
  EXPECT_TRUE(fresh->has_value());
  EXPECT_EQ(server_.Requests().size(), 2u);
}

TEST_F(BalanceFetchTest, StoredBalanceHidesFailuresForFiveMinutes) {
  FakeClock clock;
  Cache cache(client_, url_, "k", &clock);
  server_.Enqueue(Response::JSON(200, kWallet));
  ASSERT_TRUE(cache.Get(Background()).has_value());
  for (int at : {60, 120}) {
    // A new FakeClock supplies the start time, so each step is counted from the first fetch and
    // not from the previous step. Both steps are past the 30 s window, so a request goes out and
    // fails, yet the balance, 60 or 120 s old, is still returned.
    clock.Set(FakeClock().Now() + std::chrono::seconds(at));
    server_.Enqueue(Response::Text(502, "bad gateway"));
    auto r = cache.Get(Background());
    ASSERT_TRUE(r.has_value()) << at << ": " << r.error().Message();
    EXPECT_TRUE(r->has_value()) << at;
  }
  // The balance is now 360 s old, past the limit of 300 s, so the new failure is no longer hidden.
  clock.Set(FakeClock().Now() + std::chrono::minutes(6));
  server_.Enqueue(Response::Text(502, "bad gateway"));
  auto r = cache.Get(Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "balance: status 502: bad gateway");
  // One success, two hidden failures and one visible failure.
  EXPECT_EQ(server_.Requests().size(), 4u);
}

// A waiter that gives up gets its own context's error, while the fetch goes on under the fetcher's
// context.
TEST_F(BalanceFetchTest, CancelledWaiterLeavesTheFetchAlone) {
  std::atomic<bool> release{false};
  server_.SetHandler([&](const qm::testing::Request&, qm::testing::ResponseWriter& w) {
    while (!release.load() && !w.Stopping()) w.Sleep(std::chrono::milliseconds(5));
    w.Status(200);
    w.Body(kWallet);
  });
  Cache cache(client_, url_, "k");
  Result<std::optional<Balance>> fetched = std::optional<Balance>();
  std::thread fetcher([&] { fetched = cache.Get(Background()); });
  // Once the request has arrived, the fetch is known to be in flight, so the Get below joins it as
  // a waiter.
  ASSERT_TRUE(server_.WaitForRequests(1, std::chrono::seconds(5)));

  auto [ctx, cancel] = WithCancel(Background());
  // Cancels from a second thread because this one blocks in Get until the context ends.
  std::thread canceller([&cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  auto waited = cache.Get(ctx);
  canceller.join();
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(Is(waited.error(), kCanceled));

  release = true;
  fetcher.join();
  ASSERT_TRUE(fetched.has_value()) << fetched.error().Message();
  EXPECT_TRUE(fetched->has_value());
  EXPECT_EQ(server_.Requests().size(), 1u);
}

// A fetch ends with its caller's context, and the waiters share that outcome: the cancellation is
// stored like any other failure, so a waiter whose own context is still live gets it too.
TEST_F(BalanceFetchTest, CancelledFetchIsStoredForItsWaiters) {
  server_.SetHandler([&](const qm::testing::Request&, qm::testing::ResponseWriter& w) {
    while (!w.Stopping()) w.Sleep(std::chrono::milliseconds(5));
  });
  Cache cache(client_, url_, "k");
  auto [ctx, cancel] = WithCancel(Background());
  Result<std::optional<Balance>> fetched = std::optional<Balance>();
  std::thread fetcher([&, c = ctx] { fetched = cache.Get(c); });
  ASSERT_TRUE(server_.WaitForRequests(1, std::chrono::seconds(5)));
  Result<std::optional<Balance>> waited = std::optional<Balance>();
  std::thread waiter([&] { waited = cache.Get(Background()); });
  // Gives the waiter time to join the flight before it is cancelled.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  cancel();
  fetcher.join();
  waiter.join();
  ASSERT_FALSE(fetched.has_value());
  ASSERT_FALSE(waited.has_value());
  // Equal texts show that the waiter received the stored error; a request of its own would have
  // hung in the handler.
  EXPECT_EQ(waited.error().Message(), fetched.error().Message());
  EXPECT_TRUE(Is(fetched.error(), kCanceled)) << fetched.error().Message();
}

// Compares pointers, so equal means the very same cache. The spaces around the first endpoint are
// trimmed before the lookup, while a different key or host gives another cache. Nothing is
// fetched, as Get is never called.
TEST(BalanceStoreTest, OneCachePerEndpointAndKey) {
  Store store;
  auto a = store.Cache(nullptr, " https://x/balance ", "k1");
  EXPECT_EQ(store.Cache(nullptr, "https://x/balance", "k1"), a);
  EXPECT_NE(store.Cache(nullptr, "https://x/balance", "k2"), a);
  EXPECT_NE(store.Cache(nullptr, "https://y/balance", "k1"), a);
}

}  // namespace
}  // namespace qm::billing
