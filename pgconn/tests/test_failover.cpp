// The connection on a primary with a streaming standby: a standby in
// recovery is never taken for a connection that must write, and once the
// primary is gone and the standby promoted, the connection finds it by itself
// and listens there. A replicated cluster of each test's own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "driver.h"
#include "pgtest.hpp"

using namespace pgconn_test;
using ::testing::HasSubstr;
using Order = pgtest::ReplicatedCluster::Order;

namespace {

// The goal for a connection to be up and listening on the promoted server,
// counted from the promotion.
constexpr auto kFailoverLimit = 15s;

pgconn::Settings settings_of(const pgtest::ReplicatedCluster &rc, Order order, bool tcp)
{
  const pgtest::ReplicatedCluster::HostList h = rc.hosts(order, tcp);
  pgconn::Settings s;
  s.host = h.host;
  s.port = h.port;
  s.dbname = "velmora";
  s.user = "postgres";
  s.application_name = "pgconn_failover_test";
  return s;
}

// Connecting events kept after the first `from` events.
int attempts_since(const Driver &d, std::size_t from)
{
  int n = 0;
  for (std::size_t i = from; i < d.events.size(); ++i)
    n += std::holds_alternative<pgconn::event::Connecting>(d.events[i]) ? 1 : 0;
  return n;
}

enum class Away { stopped, killed, hung };

struct Case {
  const char *name;
  Away away;
  Order order;
  bool tcp;
};

class Failover : public ::testing::TestWithParam<Case> {};

// Both servers listed; the connection is on the primary (also when the
// standby is listed first). The primary goes away; while the standby is in
// recovery no connection is made; once it is promoted, the connection is up
// on it and listening within the goal, on the first attempt that starts after
// the promotion at the latest, and a door opened there is heard.
TEST_P(Failover, FindsThePromotedStandbyAndListensThere)
{
  const Case &k = GetParam();
  pgtest::ReplicatedCluster rc;
  pgconn::Settings s = settings_of(rc, k.order, k.tcp);
  // A hung server holds each attempt for its connect time: short here, so
  // that the test is quick; the figures with the default are in bench/.
  s.connect_timeout_seconds = 2;
  pgconn::Connection c(s);
  c.listen("opendoor1");
  c.listen("doormsg");
  Driver d{c};
  c.open();
  ASSERT_TRUE(d.until([&] { return c.listening(); }));
  EXPECT_EQ(c.endpoint().port, rc.primary().info().port);

  switch (k.away) {
    case Away::stopped:
      rc.primary().stop();
      ASSERT_NE(d.next<pgconn::event::Lost>(), nullptr);
      break;
    case Away::killed:
      rc.primary().kill();
      ASSERT_NE(d.next<pgconn::event::Lost>(), nullptr);
      break;
    case Away::hung: {
      // Nothing tells an idle connection that its server hangs; the next
      // statement does, as a door's next card would.
      rc.primary().pause();
      std::optional<pgconn::Result> r = d.answer(c.send("SELECT 1", 1s));
      ASSERT_TRUE(r);
      EXPECT_EQ(r->outcome(), pgconn::Result::Outcome::timed_out);
      break;
    }
  }

  // The standby answers, but as a standby: passed over.
  const pgconn::event::ConnectFailed *f = d.next<pgconn::event::ConnectFailed>(30s);
  ASSERT_NE(f, nullptr);
  EXPECT_THAT(f->failure.text, HasSubstr("session is read-only"));
  EXPECT_FALSE(c.ready());

  rc.standby().promote();
  const std::size_t promoted = d.events.size();
  ASSERT_TRUE(d.until([&] { return c.listening(); }, kFailoverLimit));
  EXPECT_LE(attempts_since(d, promoted), 1);
  EXPECT_EQ(c.endpoint().port, rc.standby().info().port);
  const pgconn::event::Connected *up = d.last<pgconn::event::Connected>();
  ASSERT_NE(up, nullptr);
  EXPECT_FALSE(up->listen_failure);

  pgtest::Conn admin = pgtest::connect(rc.standby().velmora());
  pgtest::exec(admin.get(), "SELECT opendoor(1)");
  const pgconn::event::Notification *n = d.next<pgconn::event::Notification>();
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->channel, "opendoor1");
  std::optional<pgconn::Result> w =
      d.answer(c.send("INSERT INTO door (id, name) VALUES (77, 'after the failover') RETURNING id", 3s));
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->ok()) << w->failure().message;
}

INSTANTIATE_TEST_SUITE_P(PrimaryAway, Failover,
                         ::testing::Values(Case{"StoppedStandbyFirst", Away::stopped, Order::standby_first, false},
                                           Case{"KilledPrimaryFirstTcp", Away::killed, Order::primary_first, true},
                                           Case{"HungPrimaryFirstTcp", Away::hung, Order::primary_first, true}),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

// A standby named alone: with the default (writes wanted) it is never
// connected to; with target_session_attrs=any the connection is made, but
// the LISTEN fails there and the connection does not count as listening. It
// goes on trying, so once the standby is promoted it listens (without a new
// connection) and hears a door opened. prefer-standby looks over the whole
// list for a standby first, as libpq does.
TEST(FailoverAlone, AStandbyIsNotTakenAsIfItListened)
{
  pgtest::ReplicatedCluster rc;

  // prefer-standby, as a setting or (the setting empty) from libpq's environment.
  for (const char *setting : {"prefer-standby", ""}) {
    SCOPED_TRACE(std::string("setting \"") + setting + "\"");
    pgconn::Settings both = settings_of(rc, Order::primary_first, false);
    both.target_session_attrs = setting;
    if (!*setting)
      ::setenv("PGTARGETSESSIONATTRS", "prefer-standby", 1);
    pgconn::Connection preferring(both, {.reconnect = false});
    Driver p{preferring};
    preferring.open();
    const bool up = p.connected();
    ::unsetenv("PGTARGETSESSIONATTRS");
    ASSERT_TRUE(up);
    EXPECT_EQ(preferring.endpoint().port, rc.standby().info().port);
  }

  pgconn::Settings alone = settings_of(rc, Order::standby_first, false);
  alone.host = rc.standby().info().socket_dir;
  alone.port = rc.standby().info().port;
  pgconn::Connection writer(alone);
  writer.listen("opendoor1");
  Driver w{writer};
  writer.open();
  const pgconn::event::ConnectFailed *f = w.next<pgconn::event::ConnectFailed>();
  ASSERT_NE(f, nullptr);
  EXPECT_THAT(f->failure.message, HasSubstr("session is read-only"));

  alone.target_session_attrs = "any";
  pgconn::Connection reader(alone);
  reader.listen("opendoor1");
  Driver r{reader};
  reader.open();
  ASSERT_TRUE(r.connected());
  const pgconn::event::Connected *up = r.last<pgconn::event::Connected>();
  ASSERT_TRUE(up->listen_failure);
  EXPECT_EQ(up->listen_failure->message, "cannot execute LISTEN during recovery");
  EXPECT_EQ(up->listen_failure->sqlstate, "25006");
  EXPECT_EQ(up->failed_channel, "opendoor1");
  EXPECT_FALSE(reader.listening());
  EXPECT_EQ(r.answer(reader.send("SELECT count(*) FROM member", 3s))->text(0, 0), "7");
  const int pid = reader.backend_pid();
  // The tries again stay quiet while they fail.
  r.until([] { return false; }, 6s);
  EXPECT_EQ(r.count<pgconn::event::ListenFailed>(), 0);
  EXPECT_EQ(r.count<pgconn::event::Resubscribed>(), 0);
  EXPECT_FALSE(reader.listening());

  rc.primary().stop();
  rc.standby().promote();
  ASSERT_TRUE(r.until([&] { return reader.listening(); }, kFailoverLimit));
  EXPECT_EQ(r.count<pgconn::event::Resubscribed>(), 1);
  EXPECT_EQ(reader.backend_pid(), pid);
  EXPECT_TRUE(w.until([&] { return writer.listening(); }, kFailoverLimit));

  pgtest::Conn admin = pgtest::connect(rc.standby().velmora());
  pgtest::exec(admin.get(), "SELECT opendoor(1)");
  EXPECT_NE(r.next<pgconn::event::Notification>(), nullptr);
  EXPECT_NE(w.next<pgconn::event::Notification>(), nullptr);
}

}  // namespace
