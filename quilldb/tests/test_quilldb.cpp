// The launcher's database library against a fresh database of the sandbox,
// in Qt's event loop: notifications (also across a lost connection, with the
// server's reason), and the receipt queue's claims: held rows skipped by a
// second claim of the same station, a row lock elsewhere never waited for,
// only the delivered rows deleted.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pgtest.hpp"
#include "quilldb/quilldb.h"

using namespace std::chrono_literals;

namespace {

// Runs Qt's events until done() holds; false after the time.
bool spin(const std::function<bool()> &done, std::chrono::milliseconds limit = 10s)
{
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > limit.count())
      return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

class QuillDbTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite()
  {
    static int argc = 1;
    static char name[] = "quilldb_test";
    static char *argv[] = {name, nullptr};
    if (QCoreApplication::instance() == nullptr)
      app_ = new QCoreApplication(argc, argv);
  }
  void SetUp() override
  {
    db_ = pgtest::fresh_database("quilldb");
    conn_ = pgtest::connect(db_);
    settings_.host = db_.cluster.socket_dir;
    settings_.port = db_.cluster.port;
    settings_.dbname = db_.name;
    settings_.user = db_.cluster.user;
    settings_.application_name = "quilldb_test_" + std::to_string(::getpid());
  }
  void TearDown() override
  {
    conn_.reset();
    pgtest::drop_database(db_);
  }
  void sql(const std::string &statement)
  {
    auto r = pgtest::exec(conn_.get(), statement);
    ASSERT_TRUE(r.ok()) << statement << ": " << r.error;
  }
  std::vector<std::string> commands()
  {
    return pgtest::column(conn_.get(), "SELECT coalesce(command, '-') FROM poscommands ORDER BY id");
  }

  // A claim's outcome, as a test waits for it.
  struct Claim {
    std::optional<std::vector<quilldb::QueueRow>> rows;
    std::optional<int> deleted;
    std::vector<std::string> failures;
    explicit Claim(quilldb::ReceiptQueue &q)
    {
      QObject::connect(&q, &quilldb::ReceiptQueue::claimed, &q,
                       [this](const std::vector<quilldb::QueueRow> &r) { rows = r; });
      QObject::connect(&q, &quilldb::ReceiptQueue::finished, &q, [this](int n) { deleted = n; });
      QObject::connect(&q, &quilldb::ReceiptQueue::failed, &q,
                       [this](const QString &why) { failures.push_back(why.toStdString()); });
    }
    std::vector<std::string> ids() const
    {
      std::vector<std::string> out;
      for (const auto &r : *rows)
        out.push_back(r.id);
      return out;
    }
  };

  static QCoreApplication *app_;
  pgtest::Database db_;
  pgtest::Conn conn_;
  pgconn::Settings settings_;
};

QCoreApplication *QuillDbTest::app_ = nullptr;

TEST_F(QuillDbTest, NotificationsAndTheirSubscriptionAcrossAnOutage)
{
  quilldb::Notifications n(settings_);
  std::vector<std::string> heard, down;
  int subscribed = 0;
  QObject::connect(&n, &quilldb::Notifications::notified, [&](const QString &c) { heard.push_back(c.toStdString()); });
  QObject::connect(&n, &quilldb::Notifications::subscribed, [&] { ++subscribed; });
  QObject::connect(&n, &quilldb::Notifications::down, [&](const QString &why) { down.push_back(why.toStdString()); });
  for (const char *channel : {"shutdown", "poscommands", "odd \"name\""})
    n.listen(channel);
  n.open();
  ASSERT_TRUE(spin([&] { return subscribed == 1; }));
  EXPECT_TRUE(n.listening());

  sql("NOTIFY shutdown");
  sql("INSERT INTO poscommands (stationid, device, command) VALUES (4, 2, NULL)");  // raises poscommands
  sql("NOTIFY \"odd \"\"name\"\"\"");
  sql("NOTIFY unheard");
  ASSERT_TRUE(spin([&] { return heard.size() == 3; }));
  EXPECT_EQ(heard, (std::vector<std::string>{"shutdown", "poscommands", "odd \"name\""}));

  // The server ends the session: the reason in its own words, then the
  // connection is made again and subscribed to every channel again.
  ASSERT_GE(pgtest::terminate_backends(conn_.get(), db_.name), 1);
  ASSERT_TRUE(spin([&] { return subscribed == 2; }));
  ASSERT_EQ(down.size(), 1u);
  EXPECT_EQ(down[0], "terminating connection due to administrator command");
  EXPECT_EQ(n.whyDown(), "");
  sql("NOTIFY poscommands");
  ASSERT_TRUE(spin([&] { return heard.size() == 4; }));
  EXPECT_EQ(heard.back(), "poscommands");

  // A database that is not there: down, with the server's reason.
  pgconn::Settings nowhere = settings_;
  nowhere.dbname = "no_such_database";
  quilldb::Notifications none(nowhere);
  QString why;
  QObject::connect(&none, &quilldb::Notifications::down, [&](const QString &w) { why = w; });
  none.listen("shutdown");
  none.open();
  ASSERT_TRUE(spin([&] { return !why.isEmpty(); }));
  EXPECT_NE(why.toStdString().find("no_such_database"), std::string::npos) << why.toStdString();
  EXPECT_FALSE(none.listening());
}

TEST_F(QuillDbTest, AClaimDeletesOnlyTheDeliveredRowsOfItsStation)
{
  sql("INSERT INTO poscommands (stationid, device, command) VALUES "
      "(4, 1, E'It''s \\\\ paid\\n\\x1b|fP'), (5, 1, 'other station'), (4, 2, NULL), (4, 3, 'no device'), "
      "(4, 1, 'last')");
  quilldb::ReceiptQueue q(settings_);
  Claim c(q);
  ASSERT_TRUE(q.claim("4"));
  EXPECT_FALSE(q.claim("4"));  // one at a time
  ASSERT_TRUE(spin([&] { return c.rows.has_value(); }));
  ASSERT_EQ(c.rows->size(), 3u);
  std::vector<std::string> seen;
  for (const auto &r : *c.rows)
    seen.push_back(std::to_string(r.device) + ":" + r.command);
  EXPECT_EQ(seen, (std::vector<std::string>{"1:It's \\ paid\n\x1b|fP", "2:", "1:last"}));
  EXPECT_TRUE(q.holding());

  // The printer took the first two: they go, the last stays.
  q.finish({(*c.rows)[0].id, (*c.rows)[1].id});
  ASSERT_TRUE(spin([&] { return c.deleted.has_value(); }));
  EXPECT_EQ(*c.deleted, 2);
  EXPECT_FALSE(q.holding());
  EXPECT_EQ(commands(), (std::vector<std::string>{"other station", "no device", "last"}));

  // Released: nothing deleted, claimed again next time.
  c.rows.reset();
  ASSERT_TRUE(q.claim("007"));  // the station as shell.conf may spell it
  ASSERT_TRUE(spin([&] { return c.rows.has_value(); }));
  EXPECT_TRUE(c.rows->empty());
  q.release();
  c.rows.reset();
  ASSERT_TRUE(spin([&] { return q.claim("4"); }));
  ASSERT_TRUE(spin([&] { return c.rows.has_value(); }));
  EXPECT_EQ(c.rows->size(), 1u);
  q.release();
  EXPECT_TRUE(c.failures.empty());
}

TEST_F(QuillDbTest, HeldRowsAreSkippedNeverWaitedFor)
{
  sql("INSERT INTO poscommands (stationid, device, command) VALUES (4, 1, 'a'), (4, 1, 'b'), (4, 1, 'c')");
  // Another session holds the first row (a point of sale editing it).
  pgtest::Conn other = pgtest::connect(db_);
  ASSERT_TRUE(pgtest::exec(other.get(), "BEGIN").ok());
  ASSERT_TRUE(pgtest::exec(other.get(), "SELECT id FROM poscommands WHERE command = 'a' FOR UPDATE").ok());

  // Two launchers that share the station: each row goes to one of them.
  quilldb::ReceiptQueue first(settings_), second(settings_);
  Claim a(first), b(second);
  ASSERT_TRUE(first.claim("4"));
  ASSERT_TRUE(spin([&] { return a.rows.has_value(); }));
  ASSERT_TRUE(second.claim("4"));
  ASSERT_TRUE(spin([&] { return b.rows.has_value(); }));
  EXPECT_EQ(a.rows->size(), 2u);
  EXPECT_TRUE(b.rows->empty());
  EXPECT_TRUE(a.failures.empty() && b.failures.empty());

  first.finish(a.ids());
  ASSERT_TRUE(spin([&] { return a.deleted.has_value(); }));
  EXPECT_EQ(commands(), std::vector<std::string>{"a"});
  second.release();
  ASSERT_TRUE(pgtest::exec(other.get(), "ROLLBACK").ok());
  b.rows.reset();
  ASSERT_TRUE(spin([&] { return second.claim("4"); }));
  ASSERT_TRUE(spin([&] { return b.rows.has_value(); }));
  EXPECT_EQ(b.rows->size(), 1u);
  second.release();
}

TEST_F(QuillDbTest, FailuresAreToldAndTheRowsStay)
{
  sql("INSERT INTO poscommands (stationid, device, command) VALUES (4, 1, 'kept')");
  quilldb::ReceiptQueue q(settings_);
  Claim c(q);
  // Not a station number: the server refuses it.
  ASSERT_TRUE(q.claim("4; DROP TABLE poscommands"));
  ASSERT_TRUE(spin([&] { return !c.failures.empty(); }));
  EXPECT_NE(c.failures[0].find("invalid input syntax"), std::string::npos) << c.failures[0];
  EXPECT_FALSE(q.holding());

  // The connection goes between the claim and the delete: nothing deleted.
  ASSERT_TRUE(spin([&] { return q.claim("4"); }));
  ASSERT_TRUE(spin([&] { return c.rows.has_value(); }));
  ASSERT_GE(pgtest::terminate_backends(conn_.get(), db_.name), 1);
  q.finish(c.ids());
  ASSERT_TRUE(spin([&] { return c.failures.size() == 2; }));
  EXPECT_FALSE(c.deleted.has_value());
  EXPECT_EQ(commands(), std::vector<std::string>{"kept"});

  // And the next claim connects again.
  c.rows.reset();
  ASSERT_TRUE(q.claim("4"));
  ASSERT_TRUE(spin([&] { return c.rows.has_value(); }));
  q.finish(c.ids());
  ASSERT_TRUE(spin([&] { return c.deleted.has_value(); }));
  EXPECT_TRUE(commands().empty());

  pgconn::Settings nowhere = settings_;
  nowhere.dbname = "no_such_database";
  quilldb::ReceiptQueue none(nowhere);
  Claim n(none);
  ASSERT_TRUE(none.claim("4"));
  ASSERT_TRUE(spin([&] { return !n.failures.empty(); }));
  EXPECT_NE(n.failures[0].find("no_such_database"), std::string::npos) << n.failures[0];
}

}  // namespace
