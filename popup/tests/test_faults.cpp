// The real notifier under hostile door messages and faults, on a private
// cluster: rows that would not fit any screen (one crashed the GL driver),
// a burst of a thousand, rows that commit out of id order, and a server
// that hangs (SIGSTOP) with a fetch under way.
#include <sys/stat.h>

#include <set>

#include "notifier.h"

namespace {

using namespace popup_test;

// The screen of the tests' Xvfb, and the popups' corner by default.
constexpr int kScreenWidth = 1280, kScreenHeight = 1024, kCorner = 10;

std::string base64(const std::string &bytes)
{
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6)
      out += kAlphabet[v >> s & 63];
  }
  if (i < bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                       (i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) << 8 : 0u);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += i + 1 < bytes.size() ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

// A picture value of the inline kind: a raw RGB GdkPixdata stream of one
// colour, width x height.
std::string inline_picture(std::uint32_t width, std::uint32_t height)
{
  std::string s;
  const auto be32 = [&](std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
      s += static_cast<char>(v >> shift & 0xFF);
  };
  const std::uint32_t stride = width * 3;
  be32(0x47646b50);  // "GdkP"
  be32(24 + stride * height);
  be32(0x01 | 0x01u << 16 | 0x01u << 24);  // RGB, 8 bits a sample, raw
  be32(stride);
  be32(width);
  be32(height);
  for (std::uint32_t i = 0; i < width * height; ++i)
    s += std::string("\xC0\x40\x20", 3);
  return "0|" + base64(s);
}

class Faults : public Notifier {
 protected:
  void SetUp() override
  {
    Notifier::SetUp();
    use(cluster_.fresh_database("popup_faults"));
  }
  void TearDown() override
  {
    if (!cluster_.running())
      cluster_.start();
    cluster_.resume();
    conn_.reset();
  }

  // The popups on screen are never larger than the screen's room, nor
  // below its bottom.
  void expect_on_screen(const std::vector<Window> &ws, const std::string &what)
  {
    for (const Window &w : ws) {
      EXPECT_LE(w.width, kScreenWidth - kCorner) << what;
      EXPECT_LE(w.height, kScreenHeight - kCorner) << what;
      EXPECT_LE(w.y + w.height, kScreenHeight) << what;
    }
  }

  pgtest::PrivateCluster cluster_;
};

// Hostile door messages, one after another: each shows a popup that fits
// the screen (or, for a picture that cannot be read, one without it), and
// the notifier goes on to the next and stops in order at the end.
TEST_F(Faults, HostileRowsEachFitTheScreenAndNoneStopsTheNotifier)
{
  const fs::path fifo = desk_.dir() / "photo.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  pgtest::exec(conn_.get(), "UPDATE member SET image = $1 WHERE id = 5", {inline_picture(700, 1)});
  pgtest::exec(conn_.get(), "UPDATE member SET image = $1 WHERE id = 6", {fifo.string()});
  pgtest::exec(conn_.get(), "UPDATE member SET image = $1 WHERE id = 7", {inline_picture(600, 1)});
  Child *p = start({"popup_display_time=1500", "transenabled=yes", "fadingenabled=yes", "icons=umsnel",
                    "icon[u]=popup/icons/alert_u.tga", "icon[e]=popup/icons/alert_e.tga"});
  prime(p);

  const struct {
    const char *what;
    std::string sql;
  } rows[] = {
      // Once a SIGSEGV in the GL driver: a window of 40000 x 35000.
      {"3300 characters and 1400 lines",
       "INSERT INTO doormsg (doorid, message, message2, colour) VALUES (1, repeat('x', 3300), repeat(E'a\\n', 1400), "
       "'FFFFFF')"},
      {"a 700 x 1 photo with one alert letter",
       "INSERT INTO doormsg (doorid, memberid, message, alerts) VALUES (1, 5, 'Wide photo', 'E')"},
      {"a 600 x 1 photo, see-through", "INSERT INTO doormsg (doorid, memberid, message) VALUES (1, 7, 'Thin photo')"},
      {"170000 alert letters",
       "INSERT INTO doormsg (doorid, message, alerts) VALUES (1, 'Alerts', repeat('U', 170000))"},
      {"a photo that is a FIFO", "INSERT INTO doormsg (doorid, memberid, message) VALUES (1, 6, 'FIFO photo')"},
      {"one word of 100000 characters", "INSERT INTO doormsg (doorid, message) VALUES (1, repeat('w', 100000))"},
      {"Latin-1 and beyond", "INSERT INTO doormsg (doorid, message, message2) VALUES (1, 'Müller', '€ 5 ✓')"},
  };
  std::set<std::string> ids;
  for (const auto &row : rows) {
    const std::string id = pgtest::scalar(conn_.get(), row.sql + " RETURNING id");
    ids.insert(id);
    ASSERT_TRUE(p->wait_line("id=" + id + " m", 30s)) << row.what << "\n" << p->output();
    const std::vector<Window> ws = wait_popups(1, 10s);
    ASSERT_FALSE(ws.empty()) << row.what;
    expect_on_screen(ws, row.what);
    // It goes on time, whatever it holds.
    ASSERT_TRUE(p->wait_line("Windows Shown " + std::to_string(ids.size()), 30s)) << row.what << "\n" << p->output();
  }
  const std::string out = p->output();
  for (const std::string &id : ids)
    EXPECT_EQ(count(out, "id=" + id + " "), 1u) << id;
  EXPECT_NE(out.find("id=" + *ids.rbegin() + " mMüller"), std::string::npos);
  p->signal(SIGTERM);
  expect_stopped_in_order(p);
}

// A colour that cannot be read shows white, not black on black.
TEST_F(Faults, ATextWithABadColourShowsWhite)
{
  Child *p = start({"popup_display_time=60000"});
  prime(p);
  DoorMsg m;
  m.message = "WWWWWWWW";
  m.colour = "zz";
  m.message2 = "";
  insert(conn_.get(), m);
  const std::vector<Window> ws = wait_popups(1);
  ASSERT_EQ(ws.size(), 1u) << p->output();
  std::this_thread::sleep_for(1s);  // past its fade-in
  const std::string px = pixels(ws[0]);
  int white = 0;
  for (std::size_t i = 0; i + 2 < px.size(); i += 3)
    if (static_cast<unsigned char>(px[i]) > 200 && static_cast<unsigned char>(px[i + 1]) > 200 &&
        static_cast<unsigned char>(px[i + 2]) > 200)
      ++white;
  EXPECT_GT(white, 50);
}

// A thousand door messages in one transaction: at most as many popups as
// fit are up at once, the rest wait their turn; each is shown once.
TEST_F(Faults, ABurstOfAThousandIsShownInTurnsNoneLost)
{
  Child *p = start({"popup_display_time=100", "fadeout_time=100", "frames_per_second=30"});
  prime(p);
  const std::vector<int> ids = popup_test::insert_batch(conn_.get(), 1000, "Burst ");
  std::size_t most = 0;
  const auto end = std::chrono::steady_clock::now() + 300s;
  const auto shown = [&] {
    return std::count_if(p->lines().begin(), p->lines().end(),
                         [](const std::string &l) { return l.rfind("id=", 0) == 0; });
  };
  while (shown() < 1000 && std::chrono::steady_clock::now() < end) {
    const std::vector<Window> ws = popups();
    most = std::max(most, ws.size());
    expect_on_screen(ws, "burst");
    p->read_some(200ms);
  }
  const std::string out = p->output();
  for (int id : {ids.front(), ids[499], ids.back()})
    EXPECT_EQ(count(out, "id=" + std::to_string(id) + " "), 1u) << id;
  EXPECT_EQ(shown(), 1000);
  EXPECT_GT(most, 1u);
  EXPECT_LE(most, 16u);
  // In the order they came.
  EXPECT_LT(out.find("id=" + std::to_string(ids.front()) + " "), out.find("id=" + std::to_string(ids.back()) + " "));
  p->signal(SIGTERM);
  expect_stopped_in_order(p);
}

// Session A takes an id and commits after session B, which took the next:
// both are shown, once.
TEST_F(Faults, RowsCommittedOutOfIdOrderAreBothShown)
{
  Child *p = start({"popup_display_time=60000"});
  prime(p);
  pgtest::Conn a = pgtest::connect(db_);
  pgtest::exec(a.get(), "BEGIN");
  const std::string late =
      pgtest::scalar(a.get(), "INSERT INTO doormsg (doorid, message) VALUES (1, 'Late') RETURNING id");
  DoorMsg b;
  b.message = "Early";
  const int early = insert(conn_.get(), b);
  ASSERT_TRUE(p->wait_line("id=" + std::to_string(early) + " mEarly", 20s)) << p->output();
  pgtest::exec(a.get(), "COMMIT");
  ASSERT_TRUE(p->wait_line("id=" + late + " mLate", 20s)) << p->output();
  EXPECT_EQ(wait_popups(2).size(), 2u);
}

// The server stopped (SIGSTOP) while a fetch is under way: the tray still
// answers, the fetch is given up and made again when the server is back,
// and SIGTERM stops the notifier at once while the server hangs.
TEST_F(Faults, AHungServerHoldsNeitherTheTrayNorTheStop)
{
  ASSERT_TRUE(desk_.start_trayer());
  // The row of the hang takes the server five seconds to fetch: time to
  // stop it with the fetch under way.
  const std::string slow =
      "SELECT doormsg.id,doormsg.doorid,doormsg.membershipid,doormsg.memberid,doormsg.date,doormsg.message,"
      "doormsg.alerts,doormsg.state,door.name,member.image,doormsg.message2,doormsg.colour,doormsg.colour2,"
      "doormsg.soundid,doormsg.image FROM doormsg LEFT OUTER JOIN door ON doormsg.doorid=door.id LEFT OUTER JOIN "
      "member ON doormsg.memberid=member.id WHERE doormsg.id > %d "
      "AND (doormsg.message <> 'During the hang' OR pg_sleep(5) IS NOT NULL)";
  // Popups below the tray host, whose icon is clicked.
  Child *p = start({"popup_display_time=60000", "window_pos_y=200", "debug_level=40", "popup_query=" + slow});
  auto icon = desk_.wait_docked("popup", 20s);
  ASSERT_TRUE(icon) << "the icon did not dock";
  prime(p);

  DoorMsg m;
  m.message = "During the hang";
  const int id = insert(conn_.get(), m);
  std::this_thread::sleep_for(300ms);
  conn_.reset();
  cluster_.pause();
  const std::size_t paused_at = p->lines().size();

  // The tray answers while the fetch hangs.
  ASSERT_TRUE(desk_.click(icon->center_x(), icon->center_y(), 1, 2));
  ASSERT_TRUE(p->wait_line("about box shown: Velmora Popup Notifier", 10s, paused_at)) << p->output();
  std::vector<Window> boxes = wait_popups(1);
  ASSERT_EQ(boxes.size(), 1u);
  ASSERT_TRUE(desk_.key_to(boxes[0], "Return"));
  ASSERT_TRUE(p->wait_line("about box closed", 10s)) << p->output();

  // The fetch is given up; when the server is back, it is made again.
  ASSERT_TRUE(p->wait_line("the door-message fetch got no answer", 30s, paused_at)) << p->output();
  cluster_.resume();
  ASSERT_TRUE(p->wait_line("id=" + std::to_string(id) + " mDuring the hang", 60s, paused_at)) << p->output();

  // Hung again: SIGTERM still ends it in order.
  cluster_.pause();
  p->signal(SIGTERM);
  expect_stopped_in_order(p);
}

}  // namespace

// A primary with a streaming standby, both listed: the primary stops and
// the standby is promoted; the notifier connects to the promoted server,
// listens there, and shows what is written there.
class Failover : public Notifier {
 protected:
  void SetUp() override
  {
    Notifier::SetUp();
    use(cluster_.primary().velmora());
  }
  void TearDown() override { conn_.reset(); }

  pgtest::ReplicatedCluster cluster_;
};

TEST_F(Failover, TheNotifierFollowsAPromotedStandby)
{
  const pgtest::ReplicatedCluster::HostList both = cluster_.hosts(pgtest::ReplicatedCluster::Order::standby_first);
  Child *p = start({"popup_display_time=60000", "db_host=" + both.host, "database_port=" + both.port});
  prime(p);

  conn_.reset();
  cluster_.primary().stop();
  cluster_.standby().promote();
  pgtest::Conn promoted = pgtest::connect(cluster_.standby().velmora());
  DoorMsg m;
  m.message = "AfterFailover";
  // Until the notifier listens on the promoted server a notification may go
  // unheard; the fetch after its connection finds the row all the same.
  const int id = insert(promoted.get(), m);
  ASSERT_TRUE(p->wait_line("id=" + std::to_string(id) + " mAfterFailover", 30s)) << p->output();
  EXPECT_EQ(wait_popups(1).size(), 1u);
  // And a row after it arrives by its notification.
  m.message = "Next";
  const int next = insert(promoted.get(), m);
  EXPECT_TRUE(p->wait_line("id=" + std::to_string(next) + " mNext", 20s)) << p->output();
  p->signal(SIGTERM);
  expect_stopped_in_order(p);
}
