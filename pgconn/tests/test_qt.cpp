// The Qt adapter in Qt's own event loop: connected and notification
// signals, and a statement held by a row lock that is answered timed_out
// while the loop's timers go on firing.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <functional>
#include <optional>

#include "pgconn/qt/qtconnection.h"
#include "pgtest.hpp"

namespace {

using namespace std::chrono_literals;

// Runs the event loop until done() holds; false after ms.
bool spin(const std::function<bool()> &done, int ms = 20000)
{
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > ms)
      return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  }
  return true;
}

TEST(QtConnection, DrivenByQtsEventLoop)
{
  int argc = 1;
  char name[] = "pgconn_qt_test";
  char *argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);

  pgtest::Database db = pgtest::fresh_database("pgconn_qt");
  pgtest::Conn admin = pgtest::connect(db);
  pgconn::Settings s;
  s.host = db.cluster.socket_dir;
  s.port = db.cluster.port;
  s.dbname = db.name;
  s.user = db.cluster.user;
  s.application_name = "pgconn_qt_test_" + std::to_string(::getpid());

  pgconn::QtConnection c(s, {.retry = 100ms});
  int connected = 0, lost = 0;
  std::vector<std::string> heard;
  std::optional<pgconn::Result> answer;
  pgconn::Ticket waiting_for = 0;
  QObject::connect(&c, &pgconn::QtConnection::connected, [&](const pgconn::Failure &f) {
    EXPECT_EQ(f.message, "");
    ++connected;
  });
  QObject::connect(&c, &pgconn::QtConnection::lost, [&](const pgconn::Failure &) { ++lost; });
  QObject::connect(&c, &pgconn::QtConnection::notification,
                   [&](const pgconn::event::Notification &n) { heard.push_back(n.channel + ":" + n.payload); });
  QObject::connect(&c, &pgconn::QtConnection::answered, [&](pgconn::Ticket t, const pgconn::Result &r) {
    if (t == waiting_for)
      answer = r;
  });
  c.listen("poscommands");
  c.open();
  ASSERT_TRUE(spin([&] { return connected == 1; }));
  EXPECT_TRUE(c.listening());

  pgtest::exec(admin.get(), "NOTIFY poscommands, 'one'");
  ASSERT_TRUE(spin([&] { return !heard.empty(); }));
  EXPECT_EQ(heard[0], "poscommands:one");

  waiting_for = c.send("SELECT $1::int * 2", {"21"}, 3s);
  ASSERT_TRUE(spin([&] { return answer.has_value(); }));
  EXPECT_EQ(answer->text(0, 0), "42");

  // A row lock held elsewhere: the event loop's own timer keeps firing
  // while the statement waits, until its time is up.
  pgtest::exec(admin.get(), "INSERT INTO door (id, name, status) VALUES (961, 'Qt door', 1)");
  pgtest::Conn holder = pgtest::connect(db);
  pgtest::exec(holder.get(), "BEGIN");
  pgtest::exec(holder.get(), "SELECT * FROM door WHERE id = 961 FOR UPDATE");
  int ticks = 0;
  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
  tick.start(20);
  answer.reset();
  waiting_for = c.send("UPDATE door SET name = 'qt' WHERE id = 961", {}, 1s);
  ASSERT_TRUE(spin([&] { return answer.has_value(); }));
  EXPECT_EQ(answer->outcome(), pgconn::Result::Outcome::timed_out);
  EXPECT_GE(ticks, 10);
  EXPECT_EQ(lost, 1);
  ASSERT_TRUE(spin([&] { return connected == 2 && c.listening(); }));
  pgtest::exec(holder.get(), "ROLLBACK");

  pgtest::exec(admin.get(), "NOTIFY poscommands, 'two'");
  ASSERT_TRUE(spin([&] { return heard.size() == 2; }));
  EXPECT_EQ(heard[1], "poscommands:two");
}

}  // namespace
