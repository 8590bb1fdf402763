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
#include "popupqueue.h"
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

// The notifier's connection to a test database, as its settings give it.
pgconn::Settings connection(const pgtest::Database &db)
{
  pgconn::Settings c;
  c.host = db.cluster.socket_dir;
  c.port = db.cluster.port;
  c.dbname = db.name;
  c.user = db.cluster.user;
  return c;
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
    log_ = "/tmp/popup-feed-test-" + std::to_string(getpid()) + ".log";
    qcconfig_setvalue("log_file", log_.c_str());
  }
  void TearDown() override
  {
    feed_.reset();
    queue_.reset();
    qc_cleanup();
    std::remove(log_.c_str());
  }

  void use(const pgtest::Database &db) { feed_settings_.connection = connection(db); }

  // The feed with the popup queue it feeds; the popups are recorded, and
  // each fits at once unless `fits_` says otherwise.
  void make()
  {
    sound_ = std::make_unique<popup::Sound>(sound_settings_, out_.f, out_.f);
    popup::PopupQueue::Hooks hooks;
    hooks.prepare = [this](PopupWindow &w, std::unique_ptr<Texture> tex, const std::string &name, long colour,
                           const std::string &message, long colour2, const std::string &alerts, int limitimage) {
      Shown s{name, message, alerts, colour, colour2, limitimage, tex != nullptr};
      if (tex) {
        s.aspect = tex->aspectratio;
        s.trueheight = tex->trueheight;
      }
      prepared_.push_back(s);
      w.name = name;
      w.tex = std::move(tex);
    };
    hooks.fits = [this](const PopupWindow &) { return !fits_ || fits_(); };
    hooks.open = [this](PopupWindow &) { shown_.push_back(prepared_.back()); };
    queue_ = std::make_unique<popup::PopupQueue>(settings_, list_, *sound_, hooks, limits_, out_.f);
    feed_ = std::make_unique<Feed>(
        settings_, feed_settings_, stop_, [this](popup::DoorMessage m) { return queue_->offer(std::move(m)); },
        [this] { return queue_->hasRoom(); }, out_.f, err_.f);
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

  popup::DisplaySettings settings_;
  popup::FeedSettings feed_settings_;
  popup::SoundSettings sound_settings_;
  popup::StopRequest stop_;
  popup::PopupList list_;
  popup::QueueLimits limits_;
  std::function<bool()> fits_;
  std::unique_ptr<popup::Sound> sound_;
  std::unique_ptr<popup::PopupQueue> queue_;
  std::unique_ptr<Feed> feed_;
  std::vector<Shown> prepared_, shown_;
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

  // No colour, or one that is not hexadecimal, shows the text in white.
  EXPECT_EQ(shown_[0].name, "");
  EXPECT_EQ(shown_[0].message, "");
  EXPECT_EQ(shown_[0].alerts, "");
  EXPECT_EQ(shown_[0].colour, 0xFFFFFF);
  EXPECT_FALSE(shown_[0].picture);
  EXPECT_EQ(shown_[1].colour, 0xFFFFFF);
  EXPECT_EQ(shown_[1].colour2, 0xFFFFFF);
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
  settings_.operating_mode = 1;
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

TEST_F(SandboxFeed, IgnoredDoorsShowNothingAndAreSaidOnce)
{
  feed_settings_.ignored_doors = {7, 9};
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
  // An ignored row is seen like the others: the next fetch does not take it
  // again, even when it is the newest.
  EXPECT_EQ(feed_->lastid(), ids[4]);
  EXPECT_EQ(feed_->seen().floor(), ids[4]);
  const std::size_t empty = count(out_.str(), "got 0 rows\n");
  pgtest::exec(conn_.get(), "NOTIFY doormsg");
  ASSERT_TRUE(run_until([&] { return count(out_.str(), "got 0 rows\n") > empty; }));
  EXPECT_EQ(count(out_.str(), "Door set to be ignored\n"), 3u);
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

// Rows whose transactions commit out of id order: the later commit of the
// lower id is shown all the same, once.
TEST_F(SandboxFeed, ARowThatCommitsLateIsNotLost)
{
  prime(conn_.get());
  pgtest::Conn slow = pgtest::connect(db_);
  pgtest::exec(slow.get(), "BEGIN");
  const std::string late =
      pgtest::scalar(slow.get(), "INSERT INTO doormsg (doorid, message) VALUES (1, 'committed late') RETURNING id");
  DoorMsg early;
  early.message = "committed first";
  const int next = insert(conn_.get(), early);
  ASSERT_EQ(next, std::stoi(late) + 1);
  ASSERT_TRUE(run_until([&] { return shown_.size() == 1; })) << out_.str();
  // The floor waits below the row still to come.
  EXPECT_EQ(feed_->seen().floor(), std::stoi(late) - 1);
  pgtest::exec(slow.get(), "COMMIT");
  ASSERT_TRUE(run_until([&] { return shown_.size() == 2; })) << out_.str();
  EXPECT_EQ(shown_[0].name, "committed first");
  EXPECT_EQ(shown_[1].name, "committed late");
  EXPECT_EQ(feed_->seen().floor(), next);
  for (int i = 0; i < 10; ++i)
    feed_->waitfornotify(10);
  EXPECT_EQ(shown_.size(), 2u);
}

// An id given up by a transaction that rolled back is waited for only a
// while; then the floor passes it and the fetch no longer reads back.
TEST_F(SandboxFeed, AnIdRolledBackIsGivenUpAfterAWhile)
{
  std::int64_t now = 0;
  make();
  feed_->setClock([&] { return now; });
  popup::SeenIds::Policy policy;
  policy.late_ms = 5000;
  feed_->setSeenPolicy(policy);
  ASSERT_TRUE(run_until([&] { return feed_->connected(); }));
  const int first = insert(conn_.get(), DoorMsg{});
  ASSERT_TRUE(run_until([&] { return feed_->lastid() == first; }));
  pgtest::exec(conn_.get(), "BEGIN");
  pgtest::exec(conn_.get(), "INSERT INTO doormsg (doorid, message) VALUES (1, 'rolled back')");
  pgtest::exec(conn_.get(), "ROLLBACK");
  const int after = insert(conn_.get(), DoorMsg{});
  ASSERT_TRUE(run_until([&] { return shown_.size() == 1; })) << out_.str();
  EXPECT_EQ(feed_->seen().floor(), first);
  now += 5000;
  pgtest::exec(conn_.get(), "NOTIFY doormsg");
  ASSERT_TRUE(run_until([&] { return feed_->seen().floor() == after; })) << out_.str();
  EXPECT_EQ(shown_.size(), 1u);
}

// A row with the largest id there is (written by hand) is shown, and the
// rows of the sequence after it still are, before and after a restart. An
// explicit id in a gap still waited for is shown too.
TEST_F(SandboxFeed, ARowFarAheadOfTheSequenceStopsNothing)
{
  prime(conn_.get());
  pgtest::exec(conn_.get(), "INSERT INTO doormsg (id, doorid, message) VALUES (2147483647, 1, 'far ahead')");
  ASSERT_TRUE(run_until([&] { return shown_.size() == 1; })) << out_.str();
  pgtest::exec(conn_.get(), "BEGIN");
  const std::string gap =
      pgtest::scalar(conn_.get(), "INSERT INTO doormsg (doorid, message) VALUES (1, 'rolled back') RETURNING id");
  pgtest::exec(conn_.get(), "ROLLBACK");
  const int next = insert(conn_.get(), DoorMsg{});
  ASSERT_TRUE(run_until([&] { return shown_.size() == 2; })) << out_.str();
  pgtest::exec(conn_.get(), "INSERT INTO doormsg (id, doorid, message) VALUES (" + gap + ", 1, 'explicit id')");
  ASSERT_TRUE(run_until([&] { return shown_.size() == 3; })) << out_.str();
  EXPECT_EQ(shown_[2].name, "explicit id");
  EXPECT_EQ(feed_->seen().floor(), next);

  // Started again: the rows there are history; the next one is shown.
  feed_.reset();
  queue_.reset();
  shown_.clear();
  make();
  ASSERT_TRUE(run_until([&] { return feed_->seen().historyTaken(); })) << out_.str();
  EXPECT_EQ(feed_->seen().floor(), next);
  DoorMsg again;
  again.message = "after the restart";
  insert(conn_.get(), again);
  ASSERT_TRUE(run_until([&] { return shown_.size() == 1; })) << out_.str();
  EXPECT_EQ(shown_[0].name, "after the restart");
}

// While the popups have no room and the queue is full, rows stay in the
// database; they are fetched as room comes, in order, none lost or twice.
TEST_F(SandboxFeed, RowsWaitInTheDatabaseWhileTheQueueIsFull)
{
  limits_.messages = 5;
  bool room = false;
  fits_ = [&] { return room; };
  prime(conn_.get());
  const std::vector<int> ids = popup_test::insert_batch(conn_.get(), 20, "Queued ");
  // Five wait in the queue, and the first, sized, for room.
  ASSERT_TRUE(run_until([&] { return queue_->waiting() == 6; })) << out_.str();
  for (int i = 0; i < 10; ++i)
    feed_->waitfornotify(10);
  EXPECT_EQ(queue_->waiting(), 6u);
  EXPECT_EQ(prepared_.size(), 1u);
  EXPECT_TRUE(shown_.empty());
  EXPECT_EQ(feed_->seen().floor(), ids[5]);  // the six taken
  room = true;
  queue_->admit();
  ASSERT_TRUE(run_until([&] { return shown_.size() == 20; })) << out_.str();
  for (std::size_t i = 0; i < 20; ++i)
    EXPECT_EQ(shown_[i].name, "Queued " + std::to_string(i + 1));
  EXPECT_EQ(feed_->seen().floor(), ids.back());
}

TEST_F(SandboxFeed, ListensOnTheConfiguredChannelAndAlwaysOnShutdown)
{
  feed_settings_.channel = "frontdesk";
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
  ASSERT_TRUE(run_until([&] { return stop_.requested(); })) << err_.str();
  EXPECT_NE(err_.str().find("ASYNC NOTIFY of 'shutdown'"), std::string::npos);
  EXPECT_EQ(count(out_.str(), "Q=\n"), queries);
  EXPECT_EQ(feed_->waitfornotify(20), -1);
  EXPECT_EQ(shown_.size(), 1u);
}

TEST_F(SandboxFeed, ACustomQueryGetsTheLastIdAndMayHaveFewerColumns)
{
  feed_settings_.querytext = "SELECT id, doorid FROM doormsg WHERE id > %d ORDER BY id";
  prime(conn_.get());
  const int id = insert(conn_.get(), DoorMsg{});
  ASSERT_TRUE(run_until([&] { return shown_.size() == 1; })) << out_.str();
  EXPECT_EQ(shown_[0].name, "");  // the columns it lacks read as empty
  EXPECT_NE(out_.str().find("Q=\n---\nSELECT id, doorid FROM doormsg WHERE id > " + std::to_string(id - 1) +
                            " ORDER BY id\n---\n"),
            std::string::npos);
}

// A fetch that fails (a site's query gone wrong) shows nothing and changes
// nothing, but is said: once on the console while it repeats, in the log,
// and in the state the tray shows.
TEST_F(SandboxFeed, AFailingFetchIsSaidAndChangesNothing)
{
  feed_settings_.querytext = "SELECT * FROM nosuchtable WHERE id > %d";
  make();
  std::vector<std::pair<bool, std::string>> states;
  feed_->setStatusListener([&](bool ok, const std::string &status) { states.emplace_back(ok, status); });
  ASSERT_TRUE(run_until([&] { return out_.str().find("RES=7\n") != std::string::npos; })) << out_.str();
  insert(conn_.get(), DoorMsg{});
  ASSERT_TRUE(run_until([&] { return count(out_.str(), "RES=7\n") == 2; })) << out_.str();
  EXPECT_EQ(feed_->lastid(), 0);
  EXPECT_TRUE(shown_.empty());
  const std::string said = "door messages cannot be fetched: relation \"nosuchtable\" does not exist";
  EXPECT_EQ(count(err_.str(), said + "\n"), 1u) << err_.str();
  EXPECT_NE(log().find(said), std::string::npos) << log();
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back(), std::make_pair(false, said));
  EXPECT_FALSE(feed_->statusOk());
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
  ASSERT_TRUE(run_until([&] {
    return err_.str().find("Connection to database '" + db.name + "' failed: ") != std::string::npos;
  })) << err_.str();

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
  // A few attempts, 20 ms apart, each failing the same way.
  const std::string down = "Connection to database '" + db.name + "' failed: ";
  for (int i = 0; i < 15; ++i)
    feed_->waitfornotify(20);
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
  feed_->connection().dbname = "no_such_database";
  feed_->ConnectDB();
  const std::string missing = "Connection to database 'no_such_database' failed: ";
  for (int i = 0; i < 15; ++i)
    feed_->waitfornotify(20);
  err = err_.str();
  EXPECT_EQ(count(err, down), 2u) << err;  // the first, and its count line
  EXPECT_NE(err.find("on that socket? (repeated "), std::string::npos) << err;
  EXPECT_EQ(count(err, missing), 1u) << err;
  EXPECT_LT(err.find("on that socket? (repeated "), err.find(missing));
  ASSERT_EQ(states.size(), 2u);
  EXPECT_FALSE(states[1].first);
  EXPECT_NE(states[1].second.find("FATAL:  database \"no_such_database\" does not exist"), std::string::npos)
      << states[1].second;

  // Back: the count of the second error, and the state says so.
  feed_->connection().dbname = db.name;
  feed_->ConnectDB();
  ASSERT_TRUE(run_until([&] { return feed_->connected(); }));
  err = err_.str();
  EXPECT_EQ(count(err, missing), 2u) << err;
  EXPECT_NE(err.find("does not exist (repeated "), std::string::npos) << err;
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[2], std::make_pair(true, "connected to " + db.name));
  EXPECT_TRUE(feed_->statusOk());

  // The database gone again is said in full, as a new fault.
  feed_->disConnectDB();
  cluster.stop();
  feed_->ConnectDB();
  ASSERT_TRUE(run_until([&] { return count(err_.str(), down) == 3; })) << err_.str();
  EXPECT_EQ(states.size(), 4u);
  EXPECT_EQ(count(err_.str(), "(repeated"), 2u);
  feed_.reset();
}

}  // namespace
