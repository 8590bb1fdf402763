// popup-latency: how quickly a door message becomes a popup on screen, what
// an idle notifier costs, and whether bursts arrive whole.
//
// A private PostgreSQL cluster with the reference database, an Xvfb of its
// own and the real popup program as a child, with the default font, icons
// and settings (30 frames a second, opaque drawing). This program watches the
// X server itself: it hears every popup window being mapped (MapNotify on the
// root window) and reads the window's pixels until the first frame is on
// them.
//
//   popup-latency [--samples N] [--idle-seconds N] [--popup PATH] [--parts abcde] [--keep]
//
// (a) NOTIFY to mapped and to first drawn: the time is taken just before the
//     INSERT whose commit raises "doormsg" is sent; N samples (default 20),
//     one popup at a time.
// (b) CPU of the idle notifier (no popup up, database connected): utime +
//     stime from /proc/PID/stat over the window (default 60 s).
// (c) Bursts of 50: one transaction of 50 rows (one notification), then 50
//     transactions in a row (50 notifications); every id must be shown once.
// (d) A burst of 1000 rows in one transaction: the notifier's resident
//     memory before, at its peak (VmHWM) and after every popup has gone;
//     every id shown once.
// (e) SIGTERM while the server hangs (SIGSTOP) with a fetch under way: the
//     time to the notifier's exit. A second notifier whose fetch takes the
//     server a second a row is stopped this way, then the server resumes.

#include <libpq-fe.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "doormsg.h"
#include "pgtest.hpp"
#include "tray_desktop.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point a, Clock::time_point b)
{
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Nearest-rank percentile of a sorted series.
double rank(const std::vector<double> &sorted, double q)
{
  const auto n = static_cast<double>(sorted.size());
  const auto r = static_cast<std::size_t>(std::max(1.0, std::ceil(q * n)));
  return sorted[std::min(sorted.size(), r) - 1];
}

void print_series(const char *what, std::vector<double> v, double goal)
{
  std::sort(v.begin(), v.end());
  if (v.empty()) {
    std::printf("  %-32s no samples\n", what);
    return;
  }
  const double median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  std::printf("  %-32s median %7.2f ms   p95 %7.2f ms   min %7.2f ms   max %7.2f ms", what, median, rank(v, 0.95),
              v.front(), v.back());
  if (goal > 0)
    std::printf("   goal median <= %.0f ms: %s (%.2f of it)", goal, median <= goal ? "met" : "MISSED", median / goal);
  std::printf("\n");
}

// The X server as this program sees it: map notifications of top-level
// windows, and a window's pixels.
class XWatch {
 public:
  explicit XWatch(const std::string &display)
  {
    c_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c_))
      return;
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c_, root_, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(c_);
    ok_ = true;
  }
  ~XWatch()
  {
    if (c_)
      xcb_disconnect(c_);
  }
  bool ok() const { return ok_; }

  // The next top-level window mapped within `timeout`, with the time it was heard.
  std::optional<std::pair<xcb_window_t, Clock::time_point>> next_map(std::chrono::milliseconds timeout)
  {
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
      while (xcb_generic_event_t *e = xcb_poll_for_event(c_)) {
        const auto now = Clock::now();
        const bool map = (e->response_type & 0x7f) == XCB_MAP_NOTIFY;
        const xcb_window_t w = map ? reinterpret_cast<xcb_map_notify_event_t *>(e)->window : 0;
        std::free(e);
        if (map)
          return std::make_pair(w, now);
      }
      std::this_thread::sleep_for(100us);
    }
    return std::nullopt;
  }

  // Whether any pixel of the window is not black (the root under it is).
  bool drawn(xcb_window_t w)
  {
    auto geo_cookie = xcb_get_geometry(c_, w);
    xcb_get_geometry_reply_t *geo = xcb_get_geometry_reply(c_, geo_cookie, nullptr);
    if (!geo)
      return false;
    const uint16_t width = geo->width, height = geo->height;
    std::free(geo);
    auto cookie = xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, w, 0, 0, width, height, ~0u);
    xcb_get_image_reply_t *img = xcb_get_image_reply(c_, cookie, nullptr);
    if (!img)
      return false;
    const uint8_t *data = xcb_get_image_data(img);
    const int len = xcb_get_image_data_length(img);
    bool any = false;
    for (int i = 0; i < len && !any; ++i)
      any = data[i] != 0 && (i % 4) != 3;
    std::free(img);
    return any;
  }

  // Drops what has been heard so far.
  void drain()
  {
    while (xcb_generic_event_t *e = xcb_poll_for_event(c_))
      std::free(e);
  }

 private:
  xcb_connection_t *c_ = nullptr;
  xcb_window_t root_ = 0;
  bool ok_ = false;
};

// utime + stime of a process, in clock ticks.
long cpu_ticks(pid_t pid)
{
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string f;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14)
      utime = std::stol(f);
    if (i == 15)
      stime = std::stol(f);
  }
  return utime + stime;
}

// A field of /proc/PID/status in kB (VmRSS, VmHWM); -1 when it cannot be read.
long status_kb(pid_t pid, const std::string &field)
{
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0)
      return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

// The ids of the "id=N m..." lines the notifier printed, with how often each came.
std::map<int, int> shown_ids(const tray_desktop::Child &p)
{
  std::map<int, int> ids;
  for (const std::string &l : p.lines())
    if (l.rfind("id=", 0) == 0)
      ++ids[std::atoi(l.c_str() + 3)];
  return ids;
}

}  // namespace

int main(int argc, char **argv)
{
  int samples = 20, idle_seconds = 60;
  bool keep = false;
  std::string popup = POPUP_PATH;
  std::string parts = "abcde";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--samples" && i + 1 < argc)
      samples = std::max(1, std::atoi(argv[++i]));
    else if (a == "--idle-seconds" && i + 1 < argc)
      idle_seconds = std::max(1, std::atoi(argv[++i]));
    else if (a == "--popup" && i + 1 < argc)
      popup = argv[++i];
    else if (a == "--parts" && i + 1 < argc)
      parts = argv[++i];
    else if (a == "--keep")
      keep = true;
    else {
      std::fprintf(stderr,
                   "usage: popup-latency [--samples N] [--idle-seconds N] [--popup PATH] [--parts abcde] [--keep]\n");
      return 2;
    }
  }

  std::printf("popup-latency: a private cluster, an Xvfb and %s\n", popup.c_str());
  pgtest::PrivateCluster cluster;
  const pgtest::Database db = cluster.fresh_database("popup_bench");
  pgtest::Conn conn = pgtest::connect(db);

  tray_desktop::Desktop desk;
  if (!desk.ok()) {
    std::fprintf(stderr, "popup-latency: Xvfb did not start\n");
    return 1;
  }
  desk.set_env("QUILL_CONF=" + (desk.dir() / "absent.conf").string());
  XWatch x(desk.display());
  if (!x.ok()) {
    std::fprintf(stderr, "popup-latency: cannot watch %s\n", desk.display().c_str());
    return 1;
  }
  std::vector<std::string> args = {popup};
  for (const std::string &s : popup_test::popup_settings(db))
    args.insert(args.end(), {"-v", s});
  // Short-lived popups, so that every sample's popup stands alone at the top.
  args.insert(args.end(), {"-v", "popup_display_time=300"});
  // The working directory holds the default font and icons.
  tray_desktop::Child *p = desk.spawn(args, fs::path(popup).parent_path().parent_path());
  if (!p->wait_line("got 0 rows", 60s)) {
    std::fprintf(stderr, "popup-latency: popup did not connect:\n%s\n", p->output().c_str());
    return 1;
  }
  // The first message only sets the last id.
  popup_test::insert(conn.get(), popup_test::DoorMsg{});
  p->wait_line("got 1 rows", 20s);

  const auto part = [&](char c) { return parts.find(c) != std::string::npos; };

  // (a) one popup at a time.
  std::vector<double> mapped, drawn;
  popup_test::DoorMsg alice;
  alice.memberid = "1";
  for (int i = 0; part('a') && i < samples; ++i) {
    std::this_thread::sleep_for(1200ms);  // the previous popup has gone
    p->read_some();
    x.drain();
    const auto t0 = Clock::now();
    popup_test::insert(conn.get(), alice);
    auto map = x.next_map(10s);
    if (!map) {
      std::fprintf(stderr, "popup-latency: sample %d: no window within 10 s\n", i + 1);
      continue;
    }
    mapped.push_back(ms_between(t0, map->second));
    while (!x.drawn(map->first) && Clock::now() - t0 < 10s)
      std::this_thread::sleep_for(200us);
    drawn.push_back(ms_between(t0, Clock::now()));
  }
  if (part('a')) {
    std::printf("\n(a) NOTIFY of a door message to its popup, %d samples at 30 frames a second\n", samples);
    print_series("to the window mapped", mapped, 0);
    print_series("to its first frame on screen", drawn, 50);
  }

  // (b) idle.
  if (part('b')) {
    std::this_thread::sleep_for(2s);
    p->read_some();
    const long hz = sysconf(_SC_CLK_TCK);
    const long before = cpu_ticks(p->pid());
    const auto t0 = Clock::now();
    for (int s = 0; s < idle_seconds; ++s) {
      std::this_thread::sleep_for(1s);
      p->read_some();
    }
    const long after = cpu_ticks(p->pid());
    const double seconds = ms_between(t0, Clock::now()) / 1000.0;
    const double share = 100.0 * static_cast<double>(after - before) / static_cast<double>(hz) / seconds;
    std::printf("\n(b) idle notifier (no popup, database connected) over %.0f s\n", seconds);
    std::printf("  CPU %.3f %% of one core (%ld ticks of 1/%ld s; resolution %.3f %%)   goal <= 0.5 %%: %s\n", share,
                after - before, hz, 100.0 / static_cast<double>(hz) / seconds, share <= 0.5 ? "met" : "MISSED");
  }

  // (c) bursts.
  if (part('c'))
    std::printf("\n(c) bursts of 50\n");
  for (const bool one_transaction : {true, false}) {
    if (!part('c'))
      break;
    std::vector<int> ids;
    const auto start = Clock::now();
    if (one_transaction) {
      ids = popup_test::insert_batch(conn.get(), 50, "Burst ");
    } else {
      for (int i = 0; i < 50; ++i)
        ids.push_back(popup_test::insert(conn.get(), alice));
    }
    std::map<int, int> seen;
    auto all_there = [&] {
      seen = shown_ids(*p);
      return std::all_of(ids.begin(), ids.end(), [&](int id) { return seen.count(id) != 0; });
    };
    while (!all_there() && Clock::now() - start < 60s)
      p->read_some(50ms);
    const double took = ms_between(start, Clock::now());
    // Late duplicates would come with the next notifications: give them time.
    std::this_thread::sleep_for(2s);
    p->read_some();
    seen = shown_ids(*p);
    int shown = 0, twice = 0;
    for (int id : ids) {
      shown += seen.count(id) ? 1 : 0;
      twice += seen.count(id) && seen[id] > 1 ? 1 : 0;
    }
    std::printf("  %-30s %2d of 50 shown, %d lost, %d twice; all up after %.0f ms\n",
                one_transaction ? "one transaction of 50 rows" : "50 transactions in a row", shown, 50 - shown, twice,
                took);
  }

  // (d) a burst of 1000.
  if (part('d')) {
    std::this_thread::sleep_for(3s);
    p->read_some();
    const long rss_before = status_kb(p->pid(), "VmRSS");
    const auto start = Clock::now();
    const std::vector<int> ids = popup_test::insert_batch(conn.get(), 1000, "Burst ");
    std::map<int, int> seen;
    auto all_there = [&] {
      seen = shown_ids(*p);
      return std::all_of(ids.begin(), ids.end(), [&](int id) { return seen.count(id) != 0; });
    };
    while (!all_there() && Clock::now() - start < 600s)
      p->read_some(100ms);
    const double took = ms_between(start, Clock::now());
    std::this_thread::sleep_for(3s);  // the last popups go
    p->read_some();
    seen = shown_ids(*p);
    int shown = 0, twice = 0;
    for (int id : ids) {
      shown += seen.count(id) ? 1 : 0;
      twice += seen.count(id) && seen[id] > 1 ? 1 : 0;
    }
    std::printf("\n(d) a burst of 1000 rows in one transaction\n");
    std::printf("  %d of 1000 shown, %d lost, %d twice; all up after %.1f s\n", shown, 1000 - shown, twice,
                took / 1000.0);
    std::printf(
        "  resident memory: %.1f MB before, peak %.1f MB, %.1f MB after the last popup went   goal peak <= "
        "300 MB: %s\n",
        static_cast<double>(rss_before) / 1024.0, static_cast<double>(status_kb(p->pid(), "VmHWM")) / 1024.0,
        static_cast<double>(status_kb(p->pid(), "VmRSS")) / 1024.0,
        status_kb(p->pid(), "VmHWM") <= 300 * 1024 ? "met" : "MISSED");
  }

  // (e) SIGTERM with the server hung.
  if (part('e')) {
    const std::string slow =
        "SELECT doormsg.id,doormsg.doorid,doormsg.membershipid,doormsg.memberid,doormsg.date,doormsg.message,"
        "doormsg.alerts,doormsg.state,door.name,member.image,doormsg.message2,doormsg.colour,doormsg.colour2,"
        "doormsg.soundid,doormsg.image FROM doormsg LEFT OUTER JOIN door ON doormsg.doorid=door.id LEFT OUTER JOIN "
        "member ON doormsg.memberid=member.id WHERE doormsg.id > %d AND pg_sleep(1) IS NOT NULL";
    std::vector<std::string> hung_args = args;
    hung_args.insert(hung_args.end(), {"-v", "popup_query=" + slow});
    tray_desktop::Child *h = desk.spawn(hung_args, fs::path(popup).parent_path().parent_path());
    const bool up = h->wait_line("got ", 60s).has_value();
    const std::size_t from = h->lines().size();
    popup_test::insert(conn.get(), popup_test::DoorMsg{});
    h->wait_line("ASYNC NOTIFY of 'doormsg'", 10s, from);
    std::this_thread::sleep_for(300ms);  // the fetch is under way: a second a row
    cluster.pause();
    std::this_thread::sleep_for(2s);
    const auto t0 = Clock::now();
    h->signal(SIGTERM);
    const std::optional<int> status = h->wait_exit(60s);
    const double took = ms_between(t0, Clock::now());
    cluster.resume();
    std::printf("\n(e) SIGTERM while the server hangs (SIGSTOP) with a fetch under way\n");
    if (!up || !status)
      std::printf("  %s\n", !up ? "the notifier did not connect" : "no exit within 60 s");
    else
      std::printf("  exit %d after %.1f ms   goal: at once (a frame, 33 ms): %s\n", *status, took,
                  took <= 100 ? "met" : "MISSED");
  }

  if (keep) {
    std::ofstream(desk.dir().parent_path() / "popup-latency.out") << p->output();
    std::printf("\nthe notifier's output: %s\n", (desk.dir().parent_path() / "popup-latency.out").c_str());
  }
  p->signal(SIGTERM);
  p->wait_exit(20s);
  return 0;
}
