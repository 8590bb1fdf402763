// A stand-in for the door controller around the tray: it plays the reader
// driver (health counter and display mirror) and the door mode, and runs a
// loop like the door's, waiting up to 100 ms per pass in poll() on the
// display connection and pumping the tray's events once per pass. It prints
// one line per pass plus a line whenever the menu or the about box appears,
// so that a test driving it with real clicks can see what happened.
//
//   trayhost [--popup] [--passes N] [--successes N] [--mirror TEXT]
//            [--doormode N] [--measure N] [-v key=value]...
//
// --passes stops the loop after N passes (default: run until Exit or a
// signal). --measure times N calls of pump() and prints the figures instead
// of running the loop. Exit status 0 after an orderly stop.
#include <poll.h>
#include <sys/stat.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMenu>
#include <QMessageBox>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quill/qc.h"
#include "trayicon.h"

namespace {

volatile std::sig_atomic_t running = 1;

void on_signal(int) { running = 0; }

// What the door would know: the reader driver's view and the door mode.
struct Door {
  int successes = 0;
  std::string mirror;
  bool have_mirror = false;
  int doormode = 1;
};

std::string escaped(const QString &text)
{
  std::string out;
  for (char c : text.toStdString()) {
    if (c == '\n')
      out += "\\n";
    else if (c == '\\')
      out += "\\\\";
    else
      out += c;
  }
  return out;
}

std::string rect_text(const QRect &r)
{
  return std::to_string(r.x()) + "," + std::to_string(r.y()) + "," + std::to_string(r.width()) + "," +
         std::to_string(r.height());
}

int visible_boxes(const TrayIcon &tray)
{
  if (!tray.gui())
    return 0;
  int n = 0;
  for (QWidget *w : QApplication::topLevelWidgets())
    if (qobject_cast<QMessageBox *>(w) != nullptr && w->isVisible())
      ++n;
  return n;
}

bool menu_visible(const TrayIcon &tray) { return tray.menu() != nullptr && tray.menu()->isVisible(); }

void print_menu(const TrayIcon &tray)
{
  QMenu *menu = tray.menu();
  std::printf("menu open at=%s\n", rect_text(menu->geometry()).c_str());
  for (QAction *a : menu->actions()) {
    QRect r = menu->actionGeometry(a).translated(menu->geometry().topLeft());
    std::printf("menu item=\"%s\" id=%d default=%d at=%s\n", a->text().toUtf8().constData(), a->data().toInt(),
                menu->defaultAction() == a ? 1 : 0, rect_text(r).c_str());
  }
}

void print_box(const TrayIcon &tray)
{
  QMessageBox *box = tray.about_box();
  QAbstractButton *ok = box->button(QMessageBox::Ok);
  QRect okr = ok != nullptr ? QRect(ok->mapToGlobal(QPoint(0, 0)), ok->size()) : QRect();
  std::printf("box title=\"%s\" icon=%d ontop=%d modal=%d at=%s ok=%s text=\"%s\"\n",
              box->windowTitle().toUtf8().constData(), static_cast<int>(box->icon()),
              box->windowFlags().testFlag(Qt::WindowStaysOnTopHint) ? 1 : 0, box->isModal() ? 1 : 0,
              rect_text(box->frameGeometry()).c_str(), rect_text(okr).c_str(), escaped(box->text()).c_str());
}

// What the descriptor to wait on is: the X connection is a socket.
const char *fd_kind(int fd)
{
  if (fd < 0)
    return "none";
  struct stat st {};
  if (fstat(fd, &st) != 0)
    return "bad";
  return S_ISSOCK(st.st_mode) ? "socket" : "other";
}

int measure(TrayIcon &tray, int n)
{
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    tray.pump();
    auto t1 = std::chrono::steady_clock::now();
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[static_cast<std::size_t>(q * (us.size() - 1))]; };
  std::printf("pump gui=%d calls=%d median=%.2fus p95=%.2fus max=%.2fus\n", tray.gui() ? 1 : 0, n, at(0.5), at(0.95),
              us.back());
  return 0;
}

void run_loop(TrayIcon &tray, long passes)
{
  long pass = 0;
  bool menu_was = false;
  const QMessageBox *box_was = nullptr;
  QRect icon_was;
  while (running && (passes < 0 || pass < passes)) {
    tray.pump();
    // The door's wait: the reader and the database would be watched here too.
    pollfd display{tray.display_fd(), POLLIN, 0};
    poll(&display, 1, 100);
    ++pass;
    if (tray.gui() && tray.display_alive()) {
      if (menu_visible(tray) && !menu_was)
        print_menu(tray);
      menu_was = menu_visible(tray);
      if (tray.about_box() != nullptr && tray.about_box()->isVisible() && tray.about_box() != box_was) {
        print_box(tray);
        box_was = tray.about_box();
      }
      if (tray.about_box() == nullptr)
        box_was = nullptr;
      QRect g = tray.icon() != nullptr ? tray.icon()->geometry() : QRect();
      if (g != icon_was && !g.isEmpty())
        std::printf("icon at=%s\n", rect_text(g).c_str());
      icon_was = g;
    }
    std::printf("pass %ld modal=%d menu=%d boxes=%d running=%d\n", pass, tray.aboutBoxOpen() ? 1 : 0,
                menu_visible(tray) ? 1 : 0, visible_boxes(tray), running ? 1 : 0);
  }
  std::printf("stopped after %ld passes\n", pass);
}

}  // namespace

int main(int argc, char **argv)
{
  TrayVariant variant = TrayVariant::entravo;
  long passes = -1;
  int measure_calls = 0;
  Door door;
  std::vector<char *> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> const char * { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--popup")
      variant = TrayVariant::popup;
    else if (a == "--passes")
      passes = std::atol(next());
    else if (a == "--successes")
      door.successes = std::atoi(next());
    else if (a == "--mirror")
      door.mirror = next(), door.have_mirror = true;
    else if (a == "--doormode")
      door.doormode = std::atoi(next());
    else if (a == "--measure")
      measure_calls = std::atoi(next());
    else
      rest.push_back(argv[i]);
  }
  rest.push_back(nullptr);

  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  qc_init(static_cast<int>(rest.size()) - 1, rest.data());
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);

  int status = 0;
  {
    TrayApplication gui("trayhost");
    TrayIcon tray(variant, [&door] {
      return AboutText(qcconfig_getvalue("door_id"), door.doormode, door.successes,
                       door.have_mirror ? door.mirror.c_str() : nullptr);
    });
    QObject::connect(&tray, &TrayIcon::exitRequested, [] { running = 0; });
    std::printf("tray gui=%d available=%d icon=%s tip=\"%s\" class=\"%s\" display_fd=%s\n", tray.gui() ? 1 : 0,
                tray.gui() && QSystemTrayIcon::isSystemTrayAvailable() ? 1 : 0,
                tray.icon_file().empty() ? "built-in" : tray.icon_file().c_str(),
                tray.icon() != nullptr ? tray.icon()->toolTip().toUtf8().constData() : "",
                tray.objectName().toUtf8().constData(), fd_kind(tray.display_fd()));

    if (measure_calls > 0)
      status = measure(tray, measure_calls);
    else
      run_loop(tray, passes);
    tray.OnClose();
  }
  qc_cleanup();
  return status;
}
