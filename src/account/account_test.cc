// The identity-service client against a scripted service on 127.0.0.1.
#include "account/account.h"

#include <gtest/gtest.h>

#include "testing/http_server.h"

namespace qm::account {
namespace {

using testing::HTTPTestServer;

// Runs a local HTTP server for each test. A test scripts an answer, calls through a fresh client,
// then looks at what the server received.
class AccountClientTest : public ::testing::Test {
 protected:
  // The service answers path with status and body.
  void answer(const std::string& method, const std::string& path, int status, std::string body) {
    // The body is moved into the handler, so it outlives this call and can be served to several
    // requests.
    server_.Handle(method, path, [status, body = std::move(body)](const qm::testing::Request&,
                                                                   qm::testing::ResponseWriter& w) {
      w.Status(status);
      w.Header("Content-Type", "application/json");
      w.Body(body);
    });
  }
  // The extra slashes make each request depend on New trimming them. The null client makes New
  // build its own, with its 30 second bound.
  Client client() { return New(server_.URL() + "//", "quillmot-test", nullptr); }

  HTTPTestServer server_;
};

TEST_F(AccountClientTest, BaseAddressAndUserLabel) {
  // Blank, not just empty, selects the default address.
  EXPECT_EQ(New("  ", "", nullptr).BaseURL(), kDefaultBaseURL);
  EXPECT_EQ(New("http://127.0.0.1:9//", "", nullptr).BaseURL(), "http://127.0.0.1:9");
  User u;
  u.handle = "h";
  u.displayName = "  Ada ";
  EXPECT_EQ(u.Label(), "Ada");
  u.displayName = "  ";
  EXPECT_EQ(u.Label(), "h");
}

TEST_F(AccountClientTest, StartDeviceFillsTheVerificationAddress) {
  // The answer leaves out verificationUri, so StartDevice must build it from the trimmed base
  // address.
  answer("POST", "/device/start", 200, R"({"deviceCode":"dc","userCode":"UC-1","interval":5,"expiresIn":600})");
  auto grant = client().StartDevice(Background());
  ASSERT_TRUE(grant) << grant.error().Message();
  EXPECT_EQ(grant->deviceCode, "dc");
  EXPECT_EQ(grant->verificationUri, server_.URL() + "/device");
  EXPECT_EQ(grant->interval, 5);
  auto sent = server_.Requests().back();
  // The start request carries an empty object, not an empty body, and no Authorization header
  // because there is no token yet.
  EXPECT_EQ(sent.body, "{}");
  EXPECT_EQ(sent.Header("User-Agent"), "quillmot-test");
  EXPECT_EQ(sent.Header("Authorization"), "");

  // Answering the same path again replaces the earlier script. A device code of one space must
  // count as missing.
  answer("POST", "/device/start", 200, R"({"deviceCode":" ","userCode":"UC-1"})");
  EXPECT_EQ(client().StartDevice(Background()).error().Message(), "account: sign-in service returned no device code");
}

// Runs each kind of poll answer through PollDevice: success, the open states including an unknown
// and a missing status, the three mapped codes, and failures that keep their own text.
TEST_F(AccountClientTest, PollOutcomes) {
  struct Case {
    int status;
    std::string body;
    // An empty Error here means the case is checked through text instead.
    Error sentinel;   // when the answer is one of the fixed errors
    std::string text;  // else the error text, or the token on success
  };
  const Case cases[] = {
      {200, R"({"status":"complete","sessionToken":"tok","user":{"id":7,"handle":"ada"}})", Error(), "tok"},
      {200, R"({"status":"complete"})", Error(), "account: sign-in completed without a session token"},
      {200, R"({"status":"pending"})", ErrAuthorizationPending, ""},
      {200, R"({"status":"odd"})", ErrAuthorizationPending, ""},
      {200, R"({})", ErrAuthorizationPending, ""},
      {200, R"({"status":"slow_down"})", ErrSlowDown, ""},
      {400, R"({"error":{"code":"expired_token","message":"gone"}})", ErrExpiredToken, ""},
      {400, R"({"error":{"code":"access_denied"}})", ErrAccessDenied, ""},
      {400, R"({"error":{"code":"invalid_grant"}})", ErrInvalidGrant, ""},
      {400, R"({"error":{"code":"weird","message":"the service says no"}})", Error(), "the service says no"},
      {500, "", Error(), "account: request failed (500 )"},
  };
  for (const auto& c : cases) {
    answer("POST", "/device/poll", c.status, c.body);
    auto polled = client().PollDevice(Background(), "dc-1");
    // The device code must go out unchanged in every case, whatever the answer.
    EXPECT_EQ(server_.Requests().back().body, R"({"deviceCode":"dc-1"})");
    // Fixed errors are compared by identity with Is; a case without one either succeeds, with text
    // as the token, or fails with text as the message.
    if (c.sentinel) {
      ASSERT_FALSE(polled) << c.body;
      EXPECT_TRUE(Is(polled.error(), c.sentinel)) << c.body << ": " << polled.error().Message();
    } else if (polled) {
      EXPECT_EQ(polled->first, c.text) << c.body;
      ASSERT_TRUE(polled->second);
      EXPECT_EQ(polled->second->handle, "ada");
    } else {
      EXPECT_EQ(polled.error().Message(), c.text) << c.body;
    }
  }
}

TEST_F(AccountClientTest, MeAndLogoutTreatARefusedTokenAsSignedOut) {
  EXPECT_TRUE(Is(client().Me(Background(), "  ").error(), ErrNotSignedIn));
  // A blank token must be caught before anything is sent.
  EXPECT_TRUE(server_.Requests().empty()) << "no token, no request";
  // The same refusal reads differently in the two calls: Me reports not signed in, Logout reports
  // success.
  for (int status : {401, 403}) {
    answer("GET", "/me", status, "");
    EXPECT_TRUE(Is(client().Me(Background(), "tok").error(), ErrNotSignedIn)) << status;
    answer("POST", "/auth/logout", status, "");
    EXPECT_FALSE(client().Logout(Background(), "tok")) << status;
  }
  // The last request of the loop was a logout, so this checks that the token is sent there too.
  EXPECT_EQ(server_.Requests().back().Header("Authorization"), "Bearer tok");
  answer("GET", "/me", 200, R"({"user":{"handle":"ada","email":"a@x","displayName":"Ada L"}})");
  auto me = client().Me(Background(), "tok");
  ASSERT_TRUE(me);
  EXPECT_EQ(me->Label(), "Ada L");
  // A 200 answer without a user is an error of its own and must not look like being signed out.
  answer("GET", "/me", 200, R"({})");
  EXPECT_EQ(client().Me(Background(), "tok").error().Message(), "account: identity service returned no user");
  // A status other than 401 or 403 is a real failure of Logout, and the service's message becomes
  // the error text.
  answer("POST", "/auth/logout", 500, R"({"error":{"code":"x","message":"down"}})");
  EXPECT_EQ(client().Logout(Background(), "tok").Message(), "down");
  // The count before and after shows that an empty token sends nothing, which the empty error
  // alone would not prove.
  const size_t before = server_.Requests().size();
  EXPECT_FALSE(client().Logout(Background(), ""));
  EXPECT_EQ(server_.Requests().size(), before);
}

TEST_F(AccountClientTest, AnswersAreReadToOneMebibyte) {
  // The handle alone is 1,048,576 bytes, as long as kAnswerLimit, so the JSON around it pushes the
  // answer past the limit and Me must fail.
  answer("GET", "/me", 200, R"({"user":{"handle":")" + std::string(kAnswerLimit, 'a') + R"("}})");
  EXPECT_FALSE(client().Me(Background(), "tok"));
}

}  // namespace
}  // namespace qm::account
