#include "remote/forward/forward.h"

#include <gtest/gtest.h>

#include "netclient/conn.h"
#include "platform/sockets.h"
#include "testing/result_matchers.h"

namespace qm::remote::forward {
namespace {

using qm::testing::HasMessage;
using qm::testing::IsOk;

TEST(ForwardSpecTest, ValidationNamesAndLoopback) {
  struct Case {
    std::string bind, target;
    std::string err;
  };
  const Case cases[] = {
      {"127.0.0.1:0", "127.0.0.1:80", ""},
      {":8080", "db:5432", ""},
      {"[::1]:22", "[::1]:22", ""},
      {"127.0.0.1:0", "127.0.0.1:0", R"(forward: invalid target address "127.0.0.1:0": port must be between 1 and 65535)"},
      {"127.0.0.1:0", ":8080", R"(forward: invalid target address ":8080": host is required)"},
      {"127.0.0.1:65536", "h:1", R"(forward: invalid bind address "127.0.0.1:65536": port must be between 1 and 65535)"},
      {"127.0.0.1:-1", "h:1", R"(forward: invalid bind address "127.0.0.1:-1": port must be between 1 and 65535)"},
      {"127.0.0.1", "h:1", R"(forward: invalid bind address "127.0.0.1": address 127.0.0.1: missing port in address)"},
  };
  for (const auto& c : cases) {
    Spec s{"", Direction::Local, c.bind, c.target};
    if (c.err.empty()) {
      EXPECT_THAT(s.Validate(), IsOk()) << c.bind << " " << c.target;
    } else {
      EXPECT_THAT(s.Validate(), HasMessage(c.err));
    }
  }
  EXPECT_THAT((Spec{"", static_cast<Direction>(7), "a:1", "b:1"}.Validate()), HasMessage("forward: invalid direction 7"));

  const std::pair<std::string, bool> binds[] = {
      {"127.0.0.1:22", false}, {"localhost:22", false}, {"[::1]:22", false}, {"127.8.9.1:22", false},
      {":22", true},           {"*:22", true},          {"0.0.0.0:22", true}, {"LOCALHOST:22", true},
      {"example.com:22", true}, {"nonsense", false},
  };
  for (const auto& [bind, want] : binds) EXPECT_EQ((Spec{"", Direction::Local, bind, "h:1"}.NonLoopbackBind()), want) << bind;

  Spec l{"", Direction::Local, "127.0.0.1:0", "h:80"};
  Spec r{"", Direction::Remote, "127.0.0.1:0", "h:80"};
  EXPECT_EQ(l.DefaultName(), "L:127.0.0.1:0->h:80");
  EXPECT_EQ(r.DefaultName(), "R:127.0.0.1:0->h:80");
  EXPECT_EQ(DirectionString(Direction::Remote), "remote");
  EXPECT_EQ(DirectionString(static_cast<Direction>(5)), "local");
}

TEST(ForwardSetTest, DetachedSetRefusesWideBindsAndReportsBindInUse) {
  Set set;
  // Only loopback listeners: a forward for the whole network is refused.
  for (const std::string bind : {"0.0.0.0:0", ":0", "192.0.2.1:0"}) {
    EXPECT_THAT(set.Add(Spec{"", Direction::Local, bind, "h:80"}),
                HasMessage("forward: bind address \"" + bind + "\" is not a loopback address"));
  }
  // Detached: accepted, not started, listed down without an address.
  auto added = set.Add(Spec{"a", Direction::Local, "127.0.0.1:0", "h:80"});
  ASSERT_THAT(added, IsOk());
  EXPECT_EQ(*added, "");
  auto list = set.List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].Up);
  EXPECT_EQ(list[0].BoundAddr, "");
  EXPECT_THAT(set.Add(Spec{"a", Direction::Local, "127.0.0.1:0", "h:81"}), HasMessage("forward: duplicate name"));
  EXPECT_THAT(set.Replace(Spec{"a", Direction::Local, "127.0.0.1:0", "h:81"}),
              HasMessage("forward: not attached to a connection"));
  EXPECT_THAT(set.Remove("zzz"), HasMessage("forward: no such forward: zzz"));
  ASSERT_THAT(set.Remove("a"), IsOk());

  // A port already taken: the error says so and keeps the system's text.
  auto taken = platform::ListenTCP("127.0.0.1", 0);
  ASSERT_THAT(taken, IsOk());
  std::string addr = platform::SocketLocalAddr(taken->Get());
  ASSERT_THAT(set.Add(Spec{"b", Direction::Local, addr, "h:80"}), IsOk());
  auto attach = set.Attach(nullptr);
  ASSERT_FALSE(attach);
  EXPECT_TRUE(Is(attach.error(), ErrBindAddressInUse));
  EXPECT_EQ(attach.error().Message().rfind("forward: bind address in use\nlisten tcp " + addr + ": ", 0), 0u)
      << attach.error().Message();
  EXPECT_TRUE(set.List()[0].LastErr);
  set.Close();
  EXPECT_TRUE(set.List().empty());
}

TEST(ForwardSetTest, ConnectionWhileDetachedIsClosedAtOnce) {
  Set set;
  ASSERT_THAT(set.Add(Spec{"a", Direction::Local, "127.0.0.1:0", "h:80"}), IsOk());
  // Attached to no connection: the listener opens, each connection is closed.
  (void)set.Attach(nullptr);
  std::string bound = set.List()[0].BoundAddr;
  ASSERT_FALSE(bound.empty());
  set.Detach();
  EXPECT_EQ(set.List()[0].BoundAddr, bound);
  auto c = netclient::DialTCP(Background(), "tcp", bound);
  ASSERT_THAT(c, IsOk());
  char buf[8];
  auto n = (*c)->Read(buf, sizeof buf);
  EXPECT_TRUE(!n || *n == 0);
}

}  // namespace
}  // namespace qm::remote::forward
