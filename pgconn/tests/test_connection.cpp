// The connection against the sandbox cluster: connecting (also through a
// host list whose first server is away or hangs), statements and their
// failures, LISTEN and notifications, and a statement held by a row lock
// that another session keeps.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "driver.h"
#include "pgtest.hpp"

using namespace pgconn_test;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// A loopback port that takes TCP connections and never answers (listening
// alone completes the handshake), or, once closed, one that refuses them.
struct SilentServer {
  int fd = -1;
  int port = 0;
  SilentServer()
  {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~SilentServer() { ::close(fd); }
};

class ConnectionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db_ = new pgtest::Database(pgtest::fresh_database("pgconn")); }
  static void TearDownTestSuite()
  {
    delete db_;
    db_ = nullptr;
  }
  void SetUp() override { admin_ = pgtest::connect(*db_); }

  // The application name of this test's connections, so that the server's
  // view of them can be found.
  std::string app() const
  {
    return std::string("pgconn_test_") + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  pgconn::Settings settings() const { return settings_of(*db_, app()); }

  static pgtest::Database *db_;
  pgtest::Conn admin_;
};
pgtest::Database *ConnectionTest::db_ = nullptr;

TEST_F(ConnectionTest, ConnectsAndAnswersStatements)
{
  pgconn::Connection c(settings());
  Driver d{c};
  EXPECT_EQ(c.state(), pgconn::Connection::State::closed);
  c.open();
  ASSERT_TRUE(d.connected());
  ASSERT_NE(d.last<pgconn::event::Connecting>(), nullptr);
  EXPECT_EQ(d.last<pgconn::event::Connecting>()->target, "host=" + db_->cluster.socket_dir +
                                                             " port=" + db_->cluster.port + " dbname=" + db_->name +
                                                             " user=" + db_->cluster.user);
  const pgconn::event::Connected *up = d.last<pgconn::event::Connected>();
  ASSERT_NE(up, nullptr);
  EXPECT_EQ(up->endpoint.dbname, db_->name);
  EXPECT_FALSE(up->listen_failure);
  EXPECT_GT(c.backend_pid(), 0);
  EXPECT_EQ(pgtest::scalar(admin_.get(), "SELECT count(*) FROM pg_stat_activity WHERE application_name = $1", {app()}),
            "1");
  // The keep-alive reaches the server's side of a TCP connection; over the
  // unix socket it has no meaning, so it is checked on the parameters.

  pgconn::Ticket t = c.send("SELECT $1::int + 1, $2::text IS NULL, 'x' AS \"Name\"", {"41", std::nullopt}, 3s);
  std::optional<pgconn::Result> r = d.answer(t);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->ok()) << r->failure().message;
  EXPECT_EQ(r->rows(), 1);
  EXPECT_EQ(r->text(0, 0), "42");
  EXPECT_EQ(r->text(0, 1), "t");
  EXPECT_EQ(r->text(0, "Name"), "x");
  EXPECT_EQ(r->column("name"), -1);  // exact names only
  EXPECT_EQ(r->text(5, 0), "");
  EXPECT_FALSE(r->value(0, 9));

  // Statements queue behind each other and are answered in order.
  pgconn::Ticket a = c.send("SELECT 1 FROM pg_sleep(0.05)", 3s);
  pgconn::Ticket b = c.send("SELECT 2", 3s);
  EXPECT_EQ(c.pending(), 2u);
  ASSERT_TRUE(d.answer(b));
  ASSERT_TRUE(d.answer(a));
  EXPECT_EQ(d.answer(a)->text(0, 0), "1");
  EXPECT_EQ(d.answer(b)->text(0, 0), "2");
  EXPECT_EQ(c.pending(), 0u);

  // Code that waits for one statement in a loop of its own takes that answer
  // out; the events before it stay, in order.
  pgconn::Ticket first = c.send("SELECT 5", 3s);
  pgconn::Ticket second = c.send("SELECT 6", 3s);
  std::optional<pgconn::Result> six;
  ASSERT_TRUE(pgconn::run_until(
      c, [&] { return (six = c.take_answer(second)).has_value(); }, 5s));
  EXPECT_EQ(six->text(0, 0), "6");
  std::optional<pgconn::Event> left = c.next_event();
  ASSERT_TRUE(left && std::holds_alternative<pgconn::event::Answer>(*left));
  EXPECT_EQ(std::get<pgconn::event::Answer>(*left).ticket, first);
  EXPECT_FALSE(c.next_event());
}

// A statement the server refuses is answered in the server's words; the
// connection stays as it was.
TEST_F(ConnectionTest, RefusedStatementsInTheServersWords)
{
  pgconn::Connection c(settings());
  Driver d{c};
  c.open();
  ASSERT_TRUE(d.connected());
  const int pid = c.backend_pid();
  struct Case {
    const char *sql, *message, *sqlstate;
  } cases[] = {
      {"SELECT * FROM no_such_table_here", "relation \"no_such_table_here\" does not exist", "42P01"},
      {"SELECT 1/0", "division by zero", "22012"},
      {"SELECT 1; SELECT 2", "cannot insert multiple commands into a prepared statement", "42601"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.sql);
    std::optional<pgconn::Result> r = d.answer(c.send(k.sql, 3s));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->outcome(), pgconn::Result::Outcome::error);
    EXPECT_EQ(r->failure().message, k.message);
    EXPECT_EQ(r->failure().sqlstate, k.sqlstate);
    EXPECT_THAT(r->failure().text, HasSubstr("ERROR:  "));
  }
  EXPECT_TRUE(c.ready());
  EXPECT_EQ(c.backend_pid(), pid);
  EXPECT_EQ(d.count<pgconn::event::Lost>(), 0);
}

// Without a connection a statement is answered lost at once; one sent while
// an attempt is under way waits for it.
TEST_F(ConnectionTest, StatementsWithoutAConnection)
{
  pgconn::Connection c(settings());
  Driver d{c};
  pgconn::Ticket early = c.send("SELECT 1", 3s);
  std::optional<pgconn::Event> e = c.next_event();
  ASSERT_TRUE(e);
  ASSERT_TRUE(std::holds_alternative<pgconn::event::Answer>(*e));
  EXPECT_EQ(std::get<pgconn::event::Answer>(*e).ticket, early);
  EXPECT_EQ(std::get<pgconn::event::Answer>(*e).result.outcome(), pgconn::Result::Outcome::lost);

  c.open();
  pgconn::Ticket waiting = c.send("SELECT 7", 5s);
  std::optional<pgconn::Result> r = d.answer(waiting);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text(0, 0), "7");
}

TEST_F(ConnectionTest, RefusedLoginsInTheServersWords)
{
  pgconn::Settings s = settings();
  s.user = "no_such_role_here";
  pgconn::Connection c(s, {.reconnect = false});
  Driver d{c};
  c.open();
  const pgconn::event::ConnectFailed *f = d.next<pgconn::event::ConnectFailed>();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->failure.message, "role \"no_such_role_here\" does not exist");
  EXPECT_EQ(f->failure.sqlstate, "28000");
  EXPECT_THAT(f->failure.text, HasSubstr("FATAL:  role \"no_such_role_here\" does not exist"));
  EXPECT_THAT(f->failure.text, Not(HasSubstr("28000")));
  EXPECT_FALSE(f->password_needed);
  EXPECT_EQ(c.state(), pgconn::Connection::State::closed);  // no reconnecting asked for
}

// A host list is tried in order, each server with its own connect time: a
// port that refuses and one that takes the connection but never answers do
// not keep the next server from being used.
TEST_F(ConnectionTest, HostListsTryTheNextServer)
{
  SilentServer hung;
  int closed_port;
  {
    SilentServer gone;
    closed_port = gone.port;
  }
  pgconn::Settings s = settings();
  s.host = "127.0.0.1,127.0.0.1," + db_->cluster.socket_dir;
  s.port = std::to_string(closed_port) + "," + std::to_string(hung.port) + "," + db_->cluster.port;
  s.connect_timeout_seconds = 1;
  pgconn::Connection c(s);
  Driver d{c};
  c.open();
  ASSERT_TRUE(d.connected());
  EXPECT_EQ(d.count<pgconn::event::ConnectFailed>(), 0);
  EXPECT_EQ(d.last<pgconn::event::Connected>()->endpoint.host, db_->cluster.socket_dir);
  EXPECT_EQ(d.answer(c.send("SELECT 1", 3s))->text(0, 0), "1");

  // All of them away: the attempt fails with what each said, the last last.
  s.host = "127.0.0.1,127.0.0.1";
  s.port = std::to_string(closed_port) + "," + std::to_string(hung.port);
  pgconn::Connection none(s, {.reconnect = false});
  Driver n{none};
  none.open();
  const pgconn::event::ConnectFailed *f = n.next<pgconn::event::ConnectFailed>();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->failure.message, "timeout expired");
  EXPECT_THAT(f->failure.text, HasSubstr("Connection refused"));
  EXPECT_THAT(f->failure.text, HasSubstr("timeout expired"));
}

// Notifications come as events with their channel and payload; the channel
// is an identifier taken literally.
TEST_F(ConnectionTest, ListenAndNotifications)
{
  const std::string odd = "Door \"7\"; DROP TABLE door; --";
  pgconn::Connection c(settings());
  c.listen("doormsg");
  c.listen(odd);
  Driver d{c};
  c.open();
  ASSERT_TRUE(d.connected());
  EXPECT_TRUE(c.listening());

  pgtest::exec(admin_.get(), "NOTIFY doormsg, 'payload 1'");
  pgtest::exec(admin_.get(), "SELECT pg_notify($1, '')", {odd});
  pgtest::exec(admin_.get(), "NOTIFY other_channel");
  ASSERT_TRUE(d.until([&] { return d.count<pgconn::event::Notification>() >= 2; }));
  d.until([] { return false; }, 200ms);
  ASSERT_EQ(d.count<pgconn::event::Notification>(), 2);
  std::vector<pgconn::event::Notification> heard;
  for (const pgconn::Event &e : d.events)
    if (const auto *n = std::get_if<pgconn::event::Notification>(&e))
      heard.push_back(*n);
  EXPECT_EQ(heard[0].channel, "doormsg");
  EXPECT_EQ(heard[0].payload, "payload 1");
  EXPECT_EQ(heard[0].be_pid, PQbackendPID(admin_.get()));
  EXPECT_EQ(heard[1].channel, odd);
  EXPECT_EQ(pgtest::scalar(admin_.get(), "SELECT to_regclass('door') IS NOT NULL"), "t");

  // A burst arrives whole and in order, however the reads split it.
  d.events.clear();
  pgtest::exec(admin_.get(), "SELECT pg_notify('doormsg', g::text) FROM generate_series(1, 5000) g");
  ASSERT_TRUE(d.until([&] { return d.count<pgconn::event::Notification>() >= 5000; }));
  int expected = 1;
  for (const pgconn::Event &e : d.events) {
    if (const auto *n = std::get_if<pgconn::event::Notification>(&e)) {
      EXPECT_EQ(n->payload, std::to_string(expected++));
    }
  }
  EXPECT_EQ(expected, 5001);

  // A channel added while up is listened to at once.
  c.listen("later");
  d.until([] { return false; }, 200ms);
  pgtest::exec(admin_.get(), "NOTIFY later");
  const pgconn::event::Notification *n = d.next<pgconn::event::Notification>();
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->channel, "later");
}

// A LISTEN the server refuses leaves the connection up, but not counted as
// listening; the statements go on.
TEST_F(ConnectionTest, AListenThatFails)
{
  pgconn::Connection c(settings());
  c.listen("");  // a zero-length name: the server refuses it
  Driver d{c};
  c.open();
  ASSERT_TRUE(d.connected());
  const pgconn::event::Connected *up = d.last<pgconn::event::Connected>();
  ASSERT_TRUE(up->listen_failure);
  EXPECT_EQ(up->listen_failure->sqlstate, "42601");
  EXPECT_THAT(up->listen_failure->message, HasSubstr("zero-length delimited identifier"));
  EXPECT_EQ(up->failed_channel, "");
  EXPECT_TRUE(c.ready());
  EXPECT_FALSE(c.listening());
  EXPECT_EQ(d.answer(c.send("SELECT 3", 3s))->text(0, 0), "3");

  // The same on a connection that listened already.
  pgconn::Connection good(settings());
  good.listen("doormsg");
  Driver g{good};
  good.open();
  ASSERT_TRUE(g.connected());
  ASSERT_TRUE(good.listening());
  good.listen("");
  const pgconn::event::ListenFailed *f = g.next<pgconn::event::ListenFailed>();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->failure.sqlstate, "42601");
  EXPECT_TRUE(good.ready());
  EXPECT_FALSE(good.listening());
}

// A row lock held by another session holds the statement; once its time is
// up it is answered timed_out while the loop goes on, the server is asked
// to cancel it (no session stays behind waiting for the lock), and a new
// connection is made.
TEST_F(ConnectionTest, AStatementHeldByARowLockIsGivenUp)
{
  pgtest::exec(admin_.get(), "INSERT INTO door (id, name, status) VALUES (951, 'Locked door', 1)");
  pgtest::Conn holder = pgtest::connect(*db_);
  pgtest::exec(holder.get(), "BEGIN");
  pgtest::exec(holder.get(), "SELECT * FROM door WHERE id = 951 FOR UPDATE");

  pgconn::Connection c(settings(), {.retry = 100ms});
  c.listen("doormsg");
  Driver d{c};
  c.open();
  ASSERT_TRUE(d.connected());
  const int pid = c.backend_pid();
  const int passes = d.passes;
  pgconn::Ticket t = c.send("UPDATE door SET name = 'mine' WHERE id = 951", 1s);
  std::optional<pgconn::Result> r = d.answer(t);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->outcome(), pgconn::Result::Outcome::timed_out);
  EXPECT_EQ(r->failure().message, "no answer from the database in time");
  // The loop waits 20 ms at most per pass: it kept running meanwhile.
  EXPECT_GE(d.passes - passes, 10);
  ASSERT_NE(d.last<pgconn::event::Lost>(), nullptr);

  // The given-up session does not stay queued for the lock.
  const std::string waiting = "SELECT count(*) FROM pg_stat_activity WHERE pid = $1 AND wait_event_type = 'Lock'";
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = pgtest::scalar(admin_.get(), waiting, {std::to_string(pid)}) == "0";
    if (!gone)
      d.until([] { return false; }, 50ms);
  }
  EXPECT_TRUE(gone) << "the server still works on the statement that was given up";

  // A new connection is there, listening again.
  ASSERT_TRUE(d.until([&] { return c.listening(); }));
  EXPECT_NE(c.backend_pid(), pid);
  pgtest::exec(holder.get(), "ROLLBACK");
  std::optional<pgconn::Result> again = d.answer(c.send("UPDATE door SET name = 'mine' WHERE id = 951", 3s));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->ok());
  EXPECT_EQ(pgtest::scalar(admin_.get(), "SELECT name FROM door WHERE id = 951"), "mine");
  pgtest::exec(admin_.get(), "NOTIFY doormsg");
  EXPECT_NE(d.next<pgconn::event::Notification>(), nullptr);
}

// An administrator ends the session: the connection says why in the
// server's words and is made anew.
TEST_F(ConnectionTest, ASessionEndedByTheServer)
{
  pgconn::Connection c(settings());
  c.listen("doormsg");
  Driver d{c};
  c.open();
  ASSERT_TRUE(d.connected());
  const int pid = c.backend_pid();
  pgtest::exec(admin_.get(), "SELECT pg_terminate_backend($1)", {std::to_string(pid)});
  const pgconn::event::Lost *lost = d.next<pgconn::event::Lost>();
  ASSERT_NE(lost, nullptr);
  EXPECT_EQ(lost->failure.message, "terminating connection due to administrator command");
  EXPECT_EQ(lost->failure.sqlstate, "57P01");
  ASSERT_TRUE(d.until([&] { return c.listening(); }));
  EXPECT_NE(c.backend_pid(), pid);
  pgtest::exec(admin_.get(), "NOTIFY doormsg");
  EXPECT_NE(d.next<pgconn::event::Notification>(), nullptr);
}

}  // namespace
