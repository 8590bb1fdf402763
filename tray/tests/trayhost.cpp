// A stand-in for the door controller around the tray module: it plays the
// reader driver (health counter and display mirror) and runs a loop like the
// door's, pumping the tray's events once per 100 ms pass and printing one
// line per pass plus a line whenever the menu or the about box appears, so
// that a test driving it with real clicks can see what happened.
//
//   trayhost [--popup] [--passes N] [--successes N] [--mirror TEXT]
//            [--doormode N] [--measure N] [-v key=value]...
//
// --passes stops the loop after N passes (default: run until Exit or a
// signal). --measure times N calls of PumpMessages and prints the figures
// instead of running the loop. Exit status 0 after an orderly stop.
#include <poll.h>

#include <QApplication>
#include <QPushButton>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quill/qc.h"
#include "runstate.h"
#include "trayicon.h"

namespace {

// What the reader driver would report; the about box reads it.
int host_successes = 0;
const char *host_display = nullptr;
TrayReaderView host_reader() { return {host_successes, host_display}; }

void on_signal(int) { server_running = 0; }

std::string escaped(const QString &text) {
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

std::string rect_text(const QRect &r) {
  return std::to_string(r.x()) + "," + std::to_string(r.y()) + "," + std::to_string(r.width()) +
         "," + std::to_string(r.height());
}

int visible_boxes() {
  if (!tray.gui) return 0;
  int n = 0;
  for (QWidget *w : QApplication::topLevelWidgets())
    if (qobject_cast<QMessageBox *>(w) != nullptr && w->isVisible()) ++n;
  return n;
}

bool menu_visible() { return tray.menu && tray.menu->isVisible(); }

void print_menu() {
  QMenu *menu = tray.menu.get();
  std::printf("menu open at=%s\n", rect_text(menu->geometry()).c_str());
  for (QAction *a : menu->actions()) {
    QRect r = menu->actionGeometry(a).translated(menu->geometry().topLeft());
    std::printf("menu item=\"%s\" id=%d default=%d at=%s\n", a->text().toUtf8().constData(),
                a->data().toInt(), menu->defaultAction() == a ? 1 : 0, rect_text(r).c_str());
  }
}

void print_box() {
  QMessageBox *box = tray.box.data();
  QAbstractButton *ok = box->button(QMessageBox::Ok);
  QRect okr = ok != nullptr ? QRect(ok->mapToGlobal(QPoint(0, 0)), ok->size()) : QRect();
  std::printf("box title=\"%s\" icon=%d ontop=%d modal=%d at=%s ok=%s text=\"%s\"\n",
              box->windowTitle().toUtf8().constData(), static_cast<int>(box->icon()),
              box->windowFlags().testFlag(Qt::WindowStaysOnTopHint) ? 1 : 0,
              box->isModal() ? 1 : 0, rect_text(box->frameGeometry()).c_str(),
              rect_text(okr).c_str(), escaped(box->text()).c_str());
}

int measure(int n) {
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    PumpMessages();
    auto t1 = std::chrono::steady_clock::now();
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[static_cast<std::size_t>(q * (us.size() - 1))]; };
  std::printf("PumpMessages gui=%d calls=%d median=%.2fus p95=%.2fus max=%.2fus\n",
              tray.gui ? 1 : 0, n, at(0.5), at(0.95), us.back());
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  TrayVariant variant = TrayVariant::entravo;
  long passes = -1;
  int measure_calls = 0;
  std::string mirror;
  bool have_mirror = false;
  std::vector<char *> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> const char * { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--popup")
      variant = TrayVariant::popup;
    else if (a == "--passes")
      passes = std::atol(next());
    else if (a == "--successes")
      host_successes = std::atoi(next());
    else if (a == "--mirror")
      mirror = next(), have_mirror = true;
    else if (a == "--doormode")
      doormode = std::atoi(next());
    else if (a == "--measure")
      measure_calls = std::atoi(next());
    else
      rest.push_back(argv[i]);
  }
  if (have_mirror) host_display = mirror.c_str();
  rest.push_back(nullptr);

  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  qc_init(static_cast<int>(rest.size()) - 1, rest.data());
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);

  RegisterMainWndClass(variant, variant == TrayVariant::entravo ? host_reader : nullptr);
  std::printf("tray gui=%d available=%d icon=%s tip=\"%s\" class=\"%s\"\n", tray.gui ? 1 : 0,
              tray.gui && QSystemTrayIcon::isSystemTrayAvailable() ? 1 : 0,
              tray.icon_file.empty() ? "built-in" : tray.icon_file.c_str(),
              tray.icon ? tray.icon->toolTip().toUtf8().constData() : "",
              tray.class_name.c_str());

  int status = 0;
  if (measure_calls > 0) {
    status = measure(measure_calls);
  } else {
    long pass = 0;
    bool menu_was = false;
    const QMessageBox *box_was = nullptr;
    QRect icon_was;
    while (server_running && (passes < 0 || pass < passes)) {
      PumpMessages();
      poll(nullptr, 0, 100);  // the reader wait
      ++pass;
      if (tray.gui) {
        if (menu_visible() && !menu_was) print_menu();
        menu_was = menu_visible();
        if (tray.box && tray.box->isVisible() && tray.box.data() != box_was) {
          print_box();
          box_was = tray.box.data();
        }
        if (!tray.box) box_was = nullptr;
        QRect g = tray.icon ? tray.icon->geometry() : QRect();
        if (g != icon_was && !g.isEmpty())
          std::printf("icon at=%s\n", rect_text(g).c_str());
        icon_was = g;
      }
      std::printf("pass %ld modal=%d menu=%d boxes=%d running=%d\n", pass,
                  tray.g_bModalState ? 1 : 0, menu_visible() ? 1 : 0, visible_boxes(),
                  server_running ? 1 : 0);
    }
    std::printf("stopped after %ld passes\n", pass);
  }

  OnClose();
  UnregisterMainWndClass();
  qc_cleanup();
  return status;
}
