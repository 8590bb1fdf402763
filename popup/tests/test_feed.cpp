// The door-message feed against real databases (no windows: the popups it
// makes are recorded): the first fetch, rows with NULLs and bad values,
// both operating modes, ignored doors, bursts, the listen channel, a custom
// query, "shutdown", and a database that is down at start, lost and
// restarted, with messages that arrive meanwhile shown once.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "doormsg.h"
#include "feed.h"
#include "pgtest.hpp"
#include "captured.h"
#include "quill/qc.h"

namespace {

using popup_test::Captured;

using namespace std::chrono_literals;
using popup::Feed;
using popup::PopupWindow;
using popup::Texture;
using popup_test::DoorMsg;
using popup_test::insert;

std::size_t count(const std::string &text, const std::string &what)
{
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

// One createWindow call.
struct Shown {
  std::string name, message, alerts;
  long colour = 0, colour2 = 0;
  int limitimage = -1;
  bool picture = false;
  float aspect = 0;
  unsigned trueheight = 0;
};

class FeedTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    popup::server_running = 1;
    log_ = "/tmp/popup-feed-test-" + std::to_string(getpid()) + ".log";
    qcconfig_setvalue("log_file", log_.c_str());
  }
  void TearDown() override
  {
    feed_.reset();
    qc_cleanup();
    std::remove(log_.c_str());
  }

  void use(const pgtest::Database &db)
  {
    for (const std::string &kv : popup_test::popup_settings(db)) {
      const auto eq = kv.find('=');
      qcconfig_setvalue(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str());
    }
  }

  void make()
  {
    popup::FeedSettings fs;
    ASSERT_FALSE(popup::readFeedSettings(fs));
    sound_ = std::make_unique<popup::Sound>(settings_, out_.f, out_.f);
    feed_ = std::make_unique<Feed>(
        settings_, fs, list_, *sound_,
        [this](PopupWindow &w, std::unique_ptr<Texture> tex, const std::string &name, long colour,
               const std::string &message, long colour2, const std::string &alerts, int limitimage) {
          Shown s{name, message, alerts, colour, colour2, limitimage, tex != nullptr};
          if (tex) {
            s.aspect = tex->aspectratio;
            s.trueheight = tex->trueheight;
          }
          shown_.push_back(s);
          w.name = name;
          w.tex = std::move(tex);
        },
        out_.f, err_.f);
    feed_->setRetryPause(20);
  }

  // Frame-sized waits until `done` holds; false after `timeout`.
  bool run_until(const std::function<bool()> &done, std::chrono::milliseconds timeout = 10s)
  {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end)
        return false;
      feed_->waitfornotify(20);
    }
    return true;
  }

  // Connects, then makes the first door message set lastid (the messages
  // before start are history); the fixture then shows what comes next.
  void prime(PGconn *conn)
  {
    make();
    ASSERT_TRUE(run_until([&] { return feed_->connected(); }));
    const int id = insert(conn, DoorMsg{});
    ASSERT_TRUE(run_until([&] { return feed_->lastid() == id; })) << out_.str() << err_.str();
    ASSERT_TRUE(shown_.empty());
  }

  std::string log()
  {
    std::FILE *f = std::fopen(log_.c_str(), "r");
    std::string text;
    for (int c; f && (c = std::fgetc(f)) != EOF;)
      text += static_cast<char>(c);
    if (f)
      std::fclose(f);
    return text;
  }

  popup::Settings settings_;
  popup::PopupList list_;
  std::unique_ptr<popup::Sound> sound_;
  std::unique_ptr<Feed> feed_;
  std::vector<Shown> shown_;
  Captured out_, err_;
  std::string log_;
};

class SandboxFeed : public FeedTest {
 protected:
  void SetUp() override
  {
    FeedTest::SetUp();
    db_ = pgtest::fresh_database("popup_feed");
    use(db_);
    conn_ = pgtest::connect(db_);
  }
  pgtest::Database db_;
  pgtest::Conn conn_;
};

TEST_F(SandboxFeed, FirstMessageOnlySetsLastIdThenEachIsShownOnce)
{
  make();
  ASSERT_TRUE(run_until([&] { return feed_->connected(); }));
  // The fetch at connecting finds the empty table.
  ASSERT_TRUE(run_until([&] { return out_.str().find("got 0 rows") != std::string::npos; }));
  EXPECT_EQ(feed_->lastid(), 0);

  const int first = insert(conn_.get(), DoorMsg{});
  ASSERT_TRUE(run_until([&] { return feed_->lastid() == first; })) << out_.str();
  EXPECT_TRUE(shown_.empty());
  EXPECT_TRUE(list_.winlist.empty());

  DoorMsg chloe;
  chloe.memberid = "3";
  chloe.message = "Chloe Dunn";
  chloe.message2 = "EXPIRED";
  chloe.alerts = "E";
  chloe.colour = "FF0000";
  chloe.colour2 = "ffff00";
  chloe.soundid = "2";
  const int second = insert(conn_.get(), chloe);
  ASSERT_TRUE(run_until([&] { return shown_.size() == 1; })) << out_.str();
  const Shown &s = shown_[0];
  EXPECT_EQ(s.name, "Chloe Dunn");
  EXPECT_EQ(s.message, "EXPIRED");
  EXPECT_EQ(s.alerts, "E");
  EXPECT_EQ(s.colour, 0xFF0000);
  EXPECT_EQ(s.colour2, 0xFFFF00);
  EXPECT_EQ(s.limitimage, 1);
  ASSERT_TRUE(s.picture);  // the member's 64 x 80 photo
  EXPECT_FLOAT_EQ(s.aspect, 0.8f);
  EXPECT_EQ(s.trueheight, 80u);
  EXPECT_EQ(feed_->lastid(), second);
  ASSERT_EQ(list_.winlist.size(), 1u);
  EXPECT_EQ(list_.winlist[0]->name, "Chloe Dunn");

  const std::string out = out_.str();
  EXPECT_NE(out.find("where doormsg.id > " + std::to_string(first) +
                     "\n---\nRES=2\ngot 1 rows\n"
                     "Opperating Mode 0\n.Sound effect is called next.\nIn soundeffect function./n"
                     "id=" +
                     std::to_string(second) + " mChloe Dunn\n"),
            std::string::npos)
      << out;
  EXPECT_NE(err_.str().find("ASYNC NOTIFY of 'doormsg' received from backend pid "), std::string::npos);

  // Two notifications queued together: two fetches, the second finds nothing.
  const std::size_t empty_before = count(out_.str(), "got 0 rows");
  insert(conn_.get(), DoorMsg{});
  insert(conn_.get(), DoorMsg{});
  ASSERT_TRUE(run_until([&] { return count(out_.str(), "got 0 rows") > empty_before; })) << out_.str();
  EXPECT_EQ(shown_.size(), 3u);
  EXPECT_NE(log().find("No rows present, swipe a card"), std::string::npos);
}

TEST_F(SandboxFeed, RowsWithNullsOddColoursAndBadPictures)
{
  pgtest::exec(conn_.get(), "UPDATE member SET image = '1|not base64!' WHERE id = 7");
  prime(conn_.get());
  DoorMsg nulls;
  nulls.memberid = nulls.message = nulls.message2 = nulls.alerts = nulls.colour = nulls.colour2 = nulls.soundid =
      std::nullopt;
  DoorMsg odd;
  odd.colour = "green";
  odd.colour2 = "";
  odd.memberid = "4";  // Dan: no photo
  DoorMsg broken;
  broken.memberid = "7";  // the picture value above
  broken.message = "Hugo Irwin";
  DoorMsg missing_file;
  missing_file.memberid = "6";
  pgtest::exec(conn_.get(), "UPDATE member SET image = '/nowhere/gina.jpg' WHERE id = 6");
  for (const DoorMsg &m : {nulls, odd, broken, missing_file})
    insert(conn_.get(), m);
  ASSERT_TRUE(run_until([&] { return shown_.size() == 4; })) << out_.str();

  EXPECT_EQ(shown_[0].name, "");
  EXPECT_EQ(shown_[0].message, "");
  EXPECT_EQ(shown_[0].alerts, "");
  EXPECT_EQ(shown_[0].colour, 0);
  EXPECT_FALSE(shown_[0].picture);
  EXPECT_EQ(shown_[1].colour, 0);
  EXPECT_EQ(shown_[1].colour2, 0);
  EXPECT_FALSE(shown_[1].picture);
  // A picture that cannot be decoded: reported, and the popup comes without it.
  EXPECT_EQ(shown_[2].name, "Hugo Irwin");
  EXPECT_FALSE(shown_[2].picture);
  EXPECT_FALSE(shown_[3].picture);
  const std::string log = this->log();
  EXPECT_NE(log.find("An error occurred: the picture value is not base64"), std::string::npos) << log;
  EXPECT_NE(log.find("An error occurred: "), log.rfind("An error occurred: ")) << log;
}

TEST_F(SandboxFeed, PictureModeShowsPicturesOnly)
{
  settings_.OPERATING_MODE = 1;
  prime(conn_.get());
  const std::string photo = pgtest::scalar(conn_.get(), "SELECT image FROM member WHERE id = 2");
  DoorMsg own;  // its own picture wins over the member's
  own.image = photo;
  own.memberid = "4";
  DoorMsg member;
  member.memberid = "1";
  DoorMsg neither;
  DoorMsg bad_file;
  bad_file.image = "pictures/nowhere.tga";
  bad_file.memberid = "1";
  for (const DoorMsg &m : {own, member, neither, bad_file})
    insert(conn_.get(), m);
  const int last = insert(conn_.get(), member);
  ASSERT_TRUE(run_until([&] { return feed_->lastid() == last; })) << out_.str();

  ASSERT_EQ(shown_.size(), 3u);
  for (const Shown &s : shown_) {
    EXPECT_TRUE(s.picture);
    EXPECT_EQ(s.limitimage, 0);
    EXPECT_EQ(s.name, "");
    EXPECT_EQ(s.message, "");
    EXPECT_EQ(s.alerts, "");
    EXPECT_EQ(s.trueheight, 80u);
  }
  // Rows without a picture leave no popup record behind.
  EXPECT_EQ(list_.winlist.size(), 3u);
  EXPECT_EQ(count(out_.str(), "channels: 3, 8\n"), 3u) << out_.str();
  const std::string log = this->log();
  EXPECT_NE(log.find("An error occurred: No image located to display"), std::string::npos) << log;
  EXPECT_NE(log.find("An error occurred: Invalid image stored for the doormsg"), std::string::npos) << log;
}

TEST_F(SandboxFeed, IgnoredDoorsShowNothingAndTheNewestIgnoredRowIsFetchedAgain)
{
  qcconfig_setvalue("doorignore[1]", "7");
  qcconfig_setvalue("doorignore[0]", "2");  // index 0 is not read
  qcconfig_setvalue("ignoredoor(9)", "0");  // set directly; any value counts
  prime(conn_.get());
  std::vector<int> ids;
  for (const char *door : {"7", "2", "9", "1", "7"}) {
    DoorMsg m;
    m.doorid = door;
    m.message = std::string("door ") + door;
    ids.push_back(insert(conn_.get(), m));
  }
  ASSERT_TRUE(run_until([&] { return shown_.size() == 2 && count(out_.str(), "Door set to be ignored\n") >= 3; }))
      << out_.str();
  EXPECT_EQ(shown_[0].name, "door 2");
  EXPECT_EQ(shown_[1].name, "door 1");
  // The newest row is ignored: lastid stays at the row before it, so the
  // next fetch takes it again, and ignores it again.
  EXPECT_EQ(feed_->lastid(), ids[3]);
  const std::size_t ignored = count(out_.str(), "Door set to be ignored\n");
  pgtest::exec(conn_.get(), "NOTIFY doormsg");
  ASSERT_TRUE(run_until([&] { return count(out_.str(), "Door set to be ignored\n") > ignored; }));
  EXPECT_EQ(shown_.size(), 2u);
  EXPECT_EQ(feed_->ignoredoor(7), 1);
  EXPECT_EQ(feed_->ignoredoor(2), 0);
  EXPECT_EQ(feed_->ignoredoor(9), 1);
}

TEST_F(SandboxFeed, BurstsOfFiftyAreAllShownOnce)
{
  prime(conn_.get());
  // One transaction: one notification for all fifty.
  const std::vector<int> batch = popup_test::insert_batch(conn_.get(), 50, "Batch ");
  ASSERT_TRUE(run_until([&] { return shown_.size() == 50; })) << out_.str();
  // Fifty transactions in a row: fifty notifications.
  std::vector<int> single;
  for (int i = 0; i < 50; ++i) {
    DoorMsg m;
    m.message = "Single " + std::to_string(i);
    single.push_back(insert(conn_.get(), m));
  }
  ASSERT_TRUE(run_until([&] { return feed_->lastid() == single.back(); })) << out_.str();
  // Let every queued notification be taken.
  for (int i = 0; i < 60; ++i)
    feed_->waitfornotify(5);
  ASSERT_EQ(shown_.size(), 100u);
  std::set<std::string> names;
  for (const Shown &s : shown_)
    names.insert(s.name);
  EXPECT_EQ(names.size(), 100u);
  EXPECT_EQ(feed_->lastid(), single.back());
}

TEST_F(SandboxFeed, ListensOnTheConfiguredChannelAndAlwaysOnShutdown)
{
  qcconfig_setvalue("popup_listen", "FrontDesk");
  make();
  ASSERT_TRUE(run_until([&] { return feed_->connected(); }));
  // Rows raise "doormsg", which nobody here hears.
  const int first = insert(conn_.get(), DoorMsg{});
  insert(conn_.get(), DoorMsg{});
  for (int i = 0; i < 10; ++i)
    feed_->waitfornotify(20);
  EXPECT_EQ(feed_->lastid(), 0);
  pgtest::exec(conn_.get(), "NOTIFY frontdesk");
  ASSERT_TRUE(run_until([&] { return feed_->lastid() > first; })) << out_.str();
  insert(conn_.get(), DoorMsg{});
  pgtest::exec(conn_.get(), "NOTIFY frontdesk");
  ASSERT_TRUE(run_until([&] { return shown_.size() == 1; })) << out_.str();
  EXPECT_NE(err_.str().find("ASYNC NOTIFY of 'frontdesk'"), std::string::npos);

  // "shutdown" stops the program at once, without a fetch.
  insert(conn_.get(), DoorMsg{});
  const std::size_t queries = count(out_.str(), "Q=\n");
  pgtest::exec(conn_.get(), "NOTIFY shutdown");
  ASSERT_TRUE(run_until([&] { return popup::server_running == 0; })) << err_.str();
  EXPECT_NE(err_.str().find("ASYNC NOTIFY of 'shutdown'"), std::string::npos);
  EXPECT_EQ(count(out_.str(), "Q=\n"), queries);
  EXPECT_EQ(feed_->waitfornotify(20), -1);
  EXPECT_EQ(shown_.size(), 1u);
}

TEST_F(SandboxFeed, ACustomQueryGetsTheLastIdAndMayHaveFewerColumns)
{
  qcconfig_setvalue("popup_query", "SELECT id, doorid FROM doormsg WHERE id > %d ORDER BY id");
  prime(conn_.get());
  const int id = insert(conn_.get(), DoorMsg{});
  ASSERT_TRUE(run_until([&] { return shown_.size() == 1; })) << out_.str();
  EXPECT_EQ(shown_[0].name, "");  // the columns it lacks read as empty
  EXPECT_NE(out_.str().find("Q=\n---\nSELECT id, doorid FROM doormsg WHERE id > " + std::to_string(id - 1) +
                            " ORDER BY id\n---\n"),
            std::string::npos);
}

TEST_F(SandboxFeed, AFailingFetchChangesNothing)
{
  qcconfig_setvalue("popup_query", "SELECT * FROM nosuchtable WHERE id > %d");
  make();
  ASSERT_TRUE(run_until([&] { return out_.str().find("RES=7\n") != std::string::npos; })) << out_.str();
  insert(conn_.get(), DoorMsg{});
  ASSERT_TRUE(run_until([&] { return count(out_.str(), "RES=7\n") == 2; })) << out_.str();
  EXPECT_EQ(feed_->lastid(), 0);
  EXPECT_TRUE(shown_.empty());
}

// A cluster of the test's own, stopped, started and its sessions ended.
TEST_F(FeedTest, DatabaseDownAtStartLostAndRestartedNothingMissedNothingTwice)
{
  pgtest::PrivateCluster cluster;
  const pgtest::Database db = cluster.fresh_database("popup_feed");
  use(db);
  cluster.stop();
  make();
  EXPECT_EQ(feed_->waitfornotify(20), -1);
  EXPECT_NE(err_.str().find("Connection to database '" + db.name + "' failed: "), std::string::npos) << err_.str();

  cluster.start();
  ASSERT_TRUE(run_until([&] { return out_.str().find("got 0 rows") != std::string::npos; })) << err_.str();
  {
    pgtest::Conn conn = pgtest::connect(db);
    const int first = insert(conn.get(), DoorMsg{});
    ASSERT_TRUE(run_until([&] { return feed_->lastid() == first; }));

    // Lost while running: the feed's session is ended, and two messages
    // arrive before it notices.
    pgtest::terminate_backends(conn.get(), db.name);
    DoorMsg a, b;
    a.message = "during the loss 1";
    b.message = "during the loss 2";
    insert(conn.get(), a);
    insert(conn.get(), b);
  }
  ASSERT_TRUE(run_until([&] { return shown_.size() == 2; })) << out_.str() << err_.str();
  EXPECT_EQ(shown_[0].name, "during the loss 1");
  EXPECT_EQ(shown_[1].name, "during the loss 2");

  // Restarted: messages written before the feed is back are fetched once.
  cluster.stop();
  cluster.start();
  {
    pgtest::Conn conn = pgtest::connect(db);
    DoorMsg c;
    c.message = "after the restart";
    insert(conn.get(), c);
    ASSERT_TRUE(run_until([&] { return shown_.size() == 3; })) << out_.str() << err_.str();
    DoorMsg d;
    d.message = "notified";
    insert(conn.get(), d);
    ASSERT_TRUE(run_until([&] { return shown_.size() == 4; })) << out_.str() << err_.str();
  }
  for (int i = 0; i < 20; ++i)
    feed_->waitfornotify(10);
  ASSERT_EQ(shown_.size(), 4u);
  EXPECT_EQ(shown_[2].name, "after the restart");
  EXPECT_EQ(shown_[3].name, "notified");
  feed_.reset();  // disconnects before the cluster goes
}

// The database away: its error is said once and counted while it repeats,
// a new error ends the count, the connection's return too; the state in
// words follows each change, once.
TEST_F(FeedTest, RepeatedConnectionErrorsAreSaidOnceAndTheStateFollows)
{
  pgtest::PrivateCluster cluster;
  const pgtest::Database db = cluster.fresh_database("popup_feed");
  use(db);
  cluster.stop();
  make();
  std::vector<std::pair<bool, std::string>> states;
  feed_->setStatusListener([&](bool ok, const std::string &status) { states.emplace_back(ok, status); });
  EXPECT_FALSE(feed_->statusOk());
  EXPECT_EQ(feed_->status(), "connecting to " + db.name);

  const std::string down = "Connection to database '" + db.name + "' failed: ";
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(feed_->ConnectDB(), 1);
  std::string err = err_.str();
  EXPECT_EQ(count(err, down), 1u) << err;
  // The state gives libpq's own words, as the console does.
  const std::string reason = err.substr(down.size(), err.find('\n') - down.size());
  EXPECT_NE(reason.find("No such file or directory"), std::string::npos) << err;
  ASSERT_EQ(states.size(), 1u);
  EXPECT_FALSE(states[0].first);
  EXPECT_EQ(states[0].second.rfind("no database connection: " + reason, 0), 0u) << states[0].second;
  EXPECT_EQ(states[0].second.back(), '?');  // libpq's hint, without the newline after it

  // Another error: the count of the first, then the new one in full.
  cluster.start();
  qcconfig_setvalue("db_name", "no_such_database");
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(feed_->ConnectDB(), 1);
  err = err_.str();
  EXPECT_EQ(count(err, down), 2u) << err;  // the first, and its count line
  EXPECT_NE(err.find("on that socket? (repeated 4 times)\n"), std::string::npos) << err;
  const std::string missing = "Connection to database 'no_such_database' failed: ";
  EXPECT_EQ(count(err, missing), 1u) << err;
  EXPECT_LT(err.find("(repeated 4 times)"), err.find(missing));
  ASSERT_EQ(states.size(), 2u);
  EXPECT_FALSE(states[1].first);
  EXPECT_NE(states[1].second.find("FATAL:  database \"no_such_database\" does not exist"), std::string::npos)
      << states[1].second;

  // Back: the count of the second error, and the state says so.
  qcconfig_setvalue("db_name", db.name.c_str());
  EXPECT_EQ(feed_->ConnectDB(), 0);
  err = err_.str();
  EXPECT_EQ(count(err, missing), 2u) << err;
  EXPECT_NE(err.find("does not exist (repeated 2 times)\n"), std::string::npos) << err;
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[2], std::make_pair(true, "connected to " + db.name));
  EXPECT_TRUE(feed_->statusOk());

  // Connecting again changes nothing; the database gone again is said in
  // full, as a new fault.
  EXPECT_EQ(feed_->ConnectDB(), 0);
  EXPECT_EQ(states.size(), 3u);
  EXPECT_EQ(err_.str(), err);
  feed_->disConnectDB();
  cluster.stop();
  EXPECT_EQ(feed_->ConnectDB(), 1);
  EXPECT_EQ(count(err_.str(), down), 3u) << err_.str();
  EXPECT_EQ(states.size(), 4u);
  EXPECT_EQ(count(err_.str(), "(repeated"), 2u);
}

}  // namespace
