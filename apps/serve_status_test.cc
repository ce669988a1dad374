// GET /status of the real `quillmot serve`: the wallet balance of the
// model's provider, fetched from its balance address with the provider's key.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "serve_fixture_test.h"
#include "testing/http_server.h"

namespace qm::servetest {
namespace {

using Json = nlohmann::json;

class ServeStatus : public ServeFixture {
 protected:
  // The provider entry names the wallet server's balance address and a key
  // kept in the home's credential file. The answer is handed to the server
  // whole, as its threads read it while a test goes on.
  void SetUp() override {}  // each test starts the server with its wallet
  void startWith(int status, std::string answer) {
    wallet_.Handle("GET", "/user/balance",
                   [status, answer = std::move(answer)](const qm::testing::Request&, qm::testing::ResponseWriter& w) {
                     w.Status(status);
                     w.Header("Content-Type", "application/json");
                     w.Body(answer);
                   });
    writeHome("", fmt::format("api_key_env = \"QM_WALLET_TEST_KEY\"\nbalance_url = \"{}/user/balance\"\n", wallet_.URL()));
    std::ofstream(home_ / ".env") << "QM_WALLET_TEST_KEY=sk-wallet-test\n";
    fs::permissions(home_ / ".env", fs::perms::owner_read | fs::perms::owner_write);
    start();
  }
  Json status() { return bodyOf(call(port_, "GET", "/status")); }

  qm::testing::HTTPTestServer wallet_;
};

TEST_F(ServeStatus, ShowsTheProvidersWalletBalanceFetchedWithItsKey) {
  startWith(200, R"({"is_available":true,"balance_infos":[)"
                 R"({"currency":"USD","total_balance":"12.50","granted_balance":"2.50","topped_up_balance":"10.00"}]})");
  const Json s = status();
  ASSERT_TRUE(s.contains("balance")) << s.dump();
  EXPECT_EQ(s["balance"], Json::parse(R"({"display":"$12.50","available":true,"infos":[)"
                                      R"({"Currency":"USD","TotalBalance":"12.50","GrantedBalance":"2.50",)"
                                      R"("ToppedUpBalance":"10.00"}]})"));
  EXPECT_EQ(s.value("label", ""), "scripted-model");
  ASSERT_FALSE(wallet_.Requests().empty());
  EXPECT_EQ(wallet_.Requests().front().Header("Authorization"), "Bearer sk-wallet-test");

  // A status asked again within the cache's time reuses the fetched balance.
  EXPECT_EQ(status()["balance"], s["balance"]);
  EXPECT_EQ(wallet_.Requests().size(), 1u);
}

TEST_F(ServeStatus, AWalletThatCannotBeReadLeavesTheBalanceOut) {
  for (const auto& [code, answer] : std::vector<std::pair<int, std::string>>{{500, R"({"error":"down"})"},
                                                                            {200, "not json"}}) {
    SCOPED_TRACE(answer);
    const size_t asked = wallet_.Requests().size();
    startWith(code, answer);
    const Json s = status();
    ASSERT_TRUE(s.is_object());
    EXPECT_FALSE(s.contains("balance")) << s.dump();
    EXPECT_EQ(s.value("label", ""), "scripted-model");
    EXPECT_GT(wallet_.Requests().size(), asked);
    TearDown();
    pid_ = -1;
    fs::remove(tmp_.Path() / "port");
  }
}

}  // namespace
}  // namespace qm::servetest
