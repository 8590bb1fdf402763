// The launcher's database library against a fresh database of the sandbox:
// its configuration from shell.conf, notifications (also across a lost
// connection) and the receipt queue's reading and deleting.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "pgtest.hpp"
#include "quilldb/quilldb.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quilldb::Handle;
using quilldb::QuillDb;

namespace {

class QuillDbTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    db_ = pgtest::fresh_database("quilldb");
    conn_ = pgtest::connect(db_);
    std::string tmpl = (fs::temp_directory_path() / "quilldb-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // shell.conf has no port: libpq takes it from the environment.
    setenv("PGPORT", db_.cluster.port.c_str(), 1);
    write_conf(db_.name);
  }
  void TearDown() override
  {
    fs::remove_all(dir_);
    conn_.reset();
    pgtest::drop_database(db_);
  }

  void write_conf(const std::string &dbname)
  {
    std::ofstream(dir_ / "shell.conf") << "db_host = " << db_.cluster.socket_dir << "\r\n"
                                       << "db_name = " << dbname << "\r\n"
                                       << "db_username = " << db_.cluster.user << "\r\n"
                                       << "stationid = 4\r\n";
  }
  std::string frontend() const { return (dir_ / "quillfrontend").string(); }

  void sql(const std::string &statement)
  {
    auto r = pgtest::exec(conn_.get(), statement);
    ASSERT_TRUE(r.ok()) << statement << ": " << r.error;
  }

  // Checks (as the launcher does, without waiting) until a notification
  // comes or the time is up.
  std::string next_notification(QuillDb &q, Handle h)
  {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      std::string channel = q.VB_notify_check(h);
      if (!channel.empty())
        return channel;
      std::this_thread::sleep_for(20ms);
    }
    return "";
  }

  pgtest::Database db_;
  pgtest::Conn conn_;
  fs::path dir_;
};

TEST_F(QuillDbTest, NotificationsOneAtATime)
{
  QuillDb q;
  const Handle h = q.system_init(frontend());
  ASSERT_NE(h, 0) << q.last_error();
  for (const char *channel : {"shutdown", "poscommands", "test", "launcherlistentest", "odd \"name\""})
    q.VB_notify_listen(h, channel);
  EXPECT_EQ(q.VB_notify_check(h), "");

  sql("NOTIFY shutdown");
  sql("INSERT INTO poscommands (stationid, device, command) VALUES (4, 2, NULL)");  // raises poscommands
  sql("NOTIFY \"odd \"\"name\"\"\"");
  EXPECT_EQ(next_notification(q, h), "shutdown");
  EXPECT_EQ(next_notification(q, h), "poscommands");
  EXPECT_EQ(next_notification(q, h), "odd \"name\"");
  EXPECT_EQ(q.VB_notify_check(h), "");
  EXPECT_TRUE(q.connected(h));
}

TEST_F(QuillDbTest, ListenAgainAfterTheConnectionWasLost)
{
  QuillDb q;
  const Handle h = q.system_init(frontend());
  ASSERT_NE(h, 0) << q.last_error();
  q.VB_notify_listen(h, "shutdown");
  q.VB_notify_listen(h, "poscommands");
  ASSERT_GE(pgtest::terminate_backends(conn_.get(), db_.name), 1);

  // The loss shows on the next check; nothing is delivered meanwhile.
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (q.connected(h) && std::chrono::steady_clock::now() < end) {
    EXPECT_EQ(q.VB_notify_check(h), "");
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(q.connected(h));

  // The periodic subscription opens the connection again and renews every
  // channel, not only the one it names.
  q.VB_notify_listen(h, "poscommands");
  ASSERT_TRUE(q.connected(h)) << q.last_error();
  sql("NOTIFY shutdown");
  sql("NOTIFY poscommands");
  EXPECT_EQ(next_notification(q, h), "shutdown");
  EXPECT_EQ(next_notification(q, h), "poscommands");
}

TEST_F(QuillDbTest, ALostConnectionSaysWhyItWent)
{
  sql("INSERT INTO poscommands (stationid, device) VALUES (4, 2), (4, 2)");
  QuillDb q;
  const Handle h = q.system_init(frontend());
  ASSERT_NE(h, 0) << q.last_error();
  EXPECT_EQ(q.why_down(h), "");
  Handle r = 0;
  q.VB_new_sql(h, "SELECT id FROM poscommands ORDER BY id", r);
  ASSERT_EQ(q.VB_numrecord(r), 2);

  // The server ends the session between reading the queue and deleting
  // from it: the first delete meets the end, the second finds nobody to
  // send to. Neither is taken for a lack of memory.
  ASSERT_GE(pgtest::terminate_backends(conn_.get(), db_.name), 1);
  EXPECT_FALSE(q.VB_delete(r, "poscommands", 0));
  const std::string first = q.last_error();
  EXPECT_FALSE(q.connected(h));
  EXPECT_FALSE(q.VB_delete(r, "poscommands", 1));
  EXPECT_EQ(q.last_error(), "no connection to the server");
  Handle none = 123;
  q.VB_new_sql(h, "SELECT 1", none);
  EXPECT_EQ(none, 0);
  EXPECT_EQ(q.last_error(), "no connection to the server");
  // What the log wants is why it went, not what came after.
  EXPECT_EQ(q.why_down(h), first);
  // The server's word when it arrived before the end, else libpq's.
  EXPECT_TRUE(first.find("terminating connection") != std::string::npos ||
              first == "server closed the connection unexpectedly")
      << first;
  q.VB_free(r);
  EXPECT_EQ(pgtest::scalar(conn_.get(), "SELECT count(*) FROM poscommands"), "2");

  // Open again: up, with nothing to tell.
  q.VB_notify_listen(h, "poscommands");
  ASSERT_TRUE(q.connected(h)) << q.last_error();
  EXPECT_EQ(q.why_down(h), "");
  EXPECT_EQ(q.why_down(h + 1000), "no such connection");
}

TEST_F(QuillDbTest, QueueReadAndDeletedByRowId)
{
  sql("INSERT INTO poscommands (stationid, device, command) VALUES "
      "(4, 1, E'It''s \\\\ paid\\n\\x1b|fP'), (5, 1, 'other station'), (4, 2, NULL), (4, 1, 'last')");
  QuillDb q;
  const Handle h = q.system_init(frontend());
  ASSERT_NE(h, 0) << q.last_error();
  const std::string station = q.config_getvalue("stationid");
  EXPECT_EQ(station, "4");
  EXPECT_EQ(q.config_getvalue("no_such_key"), "");

  Handle r = 0;
  q.VB_new_sql(h, "SELECT * FROM poscommands WHERE stationid = $1 AND (device = 1 OR device = 2) ORDER BY id",
               {station}, r);
  ASSERT_NE(r, 0) << q.last_error();
  ASSERT_EQ(q.VB_numrecord(r), 3);
  std::vector<std::string> seen;
  for (int i = 0; i < q.VB_numrecord(r); ++i) {
    const int at = q.VB_moveto(r, i);
    ASSERT_GE(at, 0);
    seen.push_back(q.VB_getvalue(r, "", "device", at) + ":" + q.VB_getvalue(r, "", "command", at));
    EXPECT_TRUE(q.VB_delete(r, "poscommands", at)) << q.last_error();
  }
  q.VB_free(r);
  EXPECT_EQ(seen, (std::vector<std::string>{"1:It's \\ paid\n\x1b|fP", "2:", "1:last"}));
  // Only this station's rows went.
  EXPECT_EQ(pgtest::column(conn_.get(), "SELECT command FROM poscommands"), std::vector<std::string>{"other station"});

  // A freed or unknown result and an unknown column are harmless.
  EXPECT_EQ(q.VB_numrecord(r), 0);
  EXPECT_EQ(q.VB_moveto(r, 0), -1);
  EXPECT_EQ(q.VB_getvalue(r, "", "command", 0), "");
  EXPECT_FALSE(q.VB_delete(r, "poscommands", 0));
  q.VB_free(r);
}

TEST_F(QuillDbTest, FailuresGiveZeroHandles)
{
  QuillDb q;
  const Handle h = q.system_init(frontend());
  ASSERT_NE(h, 0);
  Handle r = 123;
  q.VB_new_sql(h, "SELECT * FROM no_such_table", r);
  EXPECT_EQ(r, 0);
  EXPECT_NE(q.last_error().find("no_such_table"), std::string::npos) << q.last_error();
  // A table name is an identifier, never SQL.
  q.VB_new_sql(h, "SELECT id FROM poscommands", r);
  EXPECT_FALSE(q.VB_delete(r, "poscommands; DROP TABLE poscommands", 0));
  q.VB_free(r);
  sql("INSERT INTO poscommands (stationid, device) VALUES (4, 2)");
  q.VB_new_sql(h, "SELECT id FROM poscommands", r);
  ASSERT_EQ(q.VB_numrecord(r), 1);
  EXPECT_FALSE(q.VB_delete(r, "poscommands; DROP TABLE poscommands", 0));
  EXPECT_EQ(pgtest::scalar(conn_.get(), "SELECT count(*) FROM poscommands"), "1");
  q.close(h);
  EXPECT_EQ(q.VB_numrecord(r), 0);  // closing a connection frees its results
  q.VB_new_sql(h, "SELECT 1", r);
  EXPECT_EQ(r, 0);

  QuillDb none;
  EXPECT_EQ(none.system_init((dir_ / "elsewhere" / "quillfrontend").string()), 0);
  EXPECT_NE(none.last_error().find("shell.conf"), std::string::npos);
  write_conf("no_such_database");
  EXPECT_EQ(none.system_init(frontend()), 0);
  EXPECT_NE(none.last_error().find("no_such_database"), std::string::npos) << none.last_error();
}

}  // namespace
