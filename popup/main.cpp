// popup, the door-message notifier of a front-desk workstation: shows each
// door message of the database as a small always-on-top window with the
// member's photo, two coloured lines and alert icons.
//
// main owns the notifier's state: the settings, the popup list, the GL names
// with the fonts and icons, the clock and the frame loop.

#include <malloc.h>

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QtGlobal>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "feed.h"
#include "frameloop.h"
#include "glshared.h"
#include "glwindow.h"
#include "popupqueue.h"
#include "popups.h"
#include "repeats.h"
#include "platform/clock.h"
#include "platform/program.h"
#include "platform/setting_keys.h"
#include "quill/qc.h"
#include "quill/quill.hpp"
#include "settings.h"
#include "sound.h"
#include "trayicon.h"

#ifndef VELMORA_VERSION
#define VELMORA_VERSION "0"
#endif

namespace {

using namespace popup;

// A start-up step: the line on standard error, every stream flushed.
void step(const char *line)
{
  std::fputs(line, stderr);
  std::fflush(nullptr);
}

void print_help(const char *prog)
{
  std::printf(
      "usage: %s [-v key=value]...\n\n"
      "The popup notifier: shows each door message of the database as a small\n"
      "always-on-top window. It needs a desktop (DISPLAY) with OpenGL.\n"
      "Settings come from quill.conf in the working directory (or the file that\n"
      "QUILL_CONF names), then from -v key=value, which win. Files are found\n"
      "relative to the working directory.\n\n"
      "Settings:\n",
      prog);
  for (std::size_t i = 0; i < kSettingsHelpCount; ++i)
    std::printf("  %s\n      %s; default: %s\n", kSettingsHelp[i].key, kSettingsHelp[i].meaning,
                kSettingsHelp[i].fallback);
  std::printf("\n  --help      this text\n  --version   the version\n");
}

// Checks that popup windows can be made: a compatibility GL context is what
// each of them needs; `probe` keeps it. 0 on success, 1 on failure.
int init(std::unique_ptr<QOpenGLContext> &probe)
{
  step("\tZeroMemory()\n");
  step("\tSetup window properties\n");
  step("\tLoadIcon()\n");
  step("\tRegisterClassEx()\n");
  probe = gl_probe();
  return probe ? 0 : 1;
}

// Ends start-up with status 1: the reason in the log, the common library's
// report, and the reason last on standard error, where whoever started the
// notifier (a supervisor, a person at a terminal) looks.
int refuse_startup(const std::string &why)
{
  QERROR("%s", why.c_str());
  mem_display();
  std::fprintf(stderr, "%s: %s\n", qc_progname(), why.c_str());
  std::fflush(nullptr);
  qc_cleanup();
  return 1;
}

// While the notifier starts, a fatal message of Qt (a platform plugin that is
// missing or finds no display, an X server gone between the probe and the
// application) is a start-up failure like the others: said, with status 1,
// instead of Qt's abort with a core. Other messages go where they went.
class QtFatalIsAStartupFailure {
 public:
  QtFatalIsAStartupFailure() { previous_ = qInstallMessageHandler(handle); }
  ~QtFatalIsAStartupFailure() { qInstallMessageHandler(previous_); }
  QtFatalIsAStartupFailure(const QtFatalIsAStartupFailure &) = delete;
  QtFatalIsAStartupFailure &operator=(const QtFatalIsAStartupFailure &) = delete;

 private:
  static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
  {
    // Qt hands out its default handler when none was installed before.
    if (type != QtFatalMsg) {
      previous_(type, context, message);
      return;
    }
    // One line: Qt's text comes in paragraphs.
    std::string text = trimmed_end(message.toStdString());
    for (std::size_t at; (at = text.find("\n\n")) != std::string::npos;)
      text.replace(at, 2, " ");
    for (char &c : text)
      if (c == '\n')
        c = ' ';
    const char *platform = std::getenv("QT_QPA_PLATFORM");
    const std::string why = std::string("the desktop cannot be used") +
                            (platform && *platform ? std::string(" (QT_QPA_PLATFORM is ") + platform + ")" : "") +
                            ": " + text;
    // Qt cannot go on after a fatal message: no destructor of its runs.
    std::_Exit(refuse_startup(why));
  }
  static inline QtMessageHandler previous_ = nullptr;
};

// Why no display is there: DISPLAY unset, or naming a server that does not
// answer.
std::string no_display_reason()
{
  const char *display = std::getenv("DISPLAY");
  std::string why = "no display: the notifier shows its popups on a desktop and cannot run without one (DISPLAY ";
  if (display && *display)
    why += std::string("is ") + display + ", which cannot be opened)";
  else
    why += "is not set)";
  return why;
}

// Why no GL context could be made, in what terms there are.
std::string no_gl_reason()
{
  const char *display = std::getenv("DISPLAY");
  return "no OpenGL context (compatibility profile) can be made on this display (Qt platform \"" +
         QGuiApplication::platformName().toStdString() + "\", DISPLAY " +
         (display && *display ? std::string("is ") + display : std::string("is not set")) +
         "): the popups could not be drawn";
}

// The limits of popups on the screen that holds their corner, or why the
// display settings cannot make one that fits.
std::optional<std::string> popup_limits(const DisplaySettings &s, QOpenGLContext &probe, const GlShared &gl,
                                        PopupLimits &limits)
{
  const QPoint corner(s.x, s.y);
  const QScreen *screen = QGuiApplication::screenAt(corner);
  if (!screen) {
    std::string screens;
    for (const QScreen *each : QGuiApplication::screens()) {
      const QRect g = each->geometry();
      screens += (screens.empty() ? "" : ", ") + std::to_string(g.width()) + " x " + std::to_string(g.height()) +
                 " at " + std::to_string(g.x()) + "," + std::to_string(g.y());
    }
    return "window_pos_x, window_pos_y = " + std::to_string(s.x) + ", " + std::to_string(s.y) + " is on no screen (" +
           (screens.empty() ? std::string("none") : screens) + "): no popup would be seen";
  }
  const QRect g = screen->geometry();
  const GlSize most = gl_largest_window(probe);
  limits = limitsOnScreen(s, g.x(), g.y(), g.width(), g.height(), most.width, most.height);
  QDEBUG(40, "popups: at most %d x %d px, stacked down to y %ld, %zu at once", limits.max_width, limits.max_height,
         limits.bottom, limits.max_popups);
  return checkFits(s, limits, gl.fonts.fadefont);
}

int run(int argc, char **argv)
{
  step("Application started.\n");
  step("qc()\n");
  qc_init(argc, argv);
  std::vector<std::string> known;
  for (std::size_t i = 0; i < kSettingsHelpCount; ++i)
    platform::add_listed_keys(kSettingsHelp[i].key, known);
  quill::warn_unknown_settings(known);

  step("Qt()\n");
  if (!DisplayAvailable())
    return refuse_startup(no_display_reason());
  auto qt_fatal = std::make_unique<QtFatalIsAStartupFailure>();
  // Qt sees only the program's name: the settings on the command line are
  // the common library's.
  int qt_argc = 1;
  char *qt_argv[] = {argv[0], nullptr};
  // The X server's going raises SIGPIPE at the next request written to its
  // socket; ignored, the loss is seen and the notifier stops in order.
  std::signal(SIGPIPE, SIG_IGN);
  QApplication app(qt_argc, qt_argv);
  app.setQuitOnLastWindowClosed(false);

  step("getConfig()\n");
  // Every setting is read here, once; the feed's channel and query are
  // checked now too: a setting that cannot work stops the notifier here,
  // not at its first connection.
  NotifierSettings settings;
  if (std::optional<std::string> bad = read_settings(settings))
    return refuse_startup(*bad);

  step("Init()\n");
  std::unique_ptr<QOpenGLContext> gl_probe_context;
  if (init(gl_probe_context) != 0) {
    std::printf("Can't create window!");
    std::fflush(nullptr);
    step("init failed\n");
    return refuse_startup(no_gl_reason());
  }

  step("Sound()\n");
  Sound sound(settings.sound);
  if (sound.initSound() != 0)
    step("initSound failed\n");

  step("GL()\n");
  GlShared gl;
  std::string why;
  if (initGL(settings, gl, stderr, &why) != 0) {
    step("initGL failed\n");
    return refuse_startup(why);
  }

  // Popups must fit the screen: a window beyond it shows nothing, and one
  // beyond what GL draws can crash the driver.
  PopupLimits limits;
  if (std::optional<std::string> bad = popup_limits(settings.display, *gl_probe_context, gl, limits))
    return refuse_startup(*bad);

  step("Sigs()\n");
  install_break_handler();

  PopupList popups;
  PopupWindows windows(settings.display, popups, gl, limits);
  std::unique_ptr<TrayIcon> tray;
  MsecClock clock;
  step("Getting time start\n");
  FrameLoop loop(settings.display, popups, clock);
  StopRequest &stop = loop.stopRequest();
  PopupQueue::Hooks making;
  making.prepare = [&windows](PopupWindow &w, std::unique_ptr<Texture> tex, const std::string &name, long colour,
                              const std::string &message, long colour2, const std::string &alerts, int limitimage) {
    windows.prepare(w, std::move(tex), name, colour, message, colour2, alerts, limitimage);
  };
  making.fits = [&windows](const PopupWindow &w) { return windows.fits(w); };
  making.open = [&windows](PopupWindow &w) { windows.open(w); };
  PopupQueue queue(settings.display, popups, sound, std::move(making));
  Feed feed(
      settings.display, settings.feed, stop, [&queue](DoorMessage m) { return queue.offer(std::move(m)); },
      [&queue] { return queue.hasRoom(); });
  FrameHooks hooks;
  hooks.pump = [&tray, &stop] {
    tray->pump();
    // Without its desktop the notifier has nothing to show on; its
    // supervisor starts it again on the next one.
    if (!tray->gui() && !stop.requested()) {
      QERROR("the display has gone; stopping");
      stop.request();
    }
  };
  hooks.waitfornotify = [&feed](int ms) { return feed.waitfornotify(ms); };
  hooks.renderTag = [&windows](PopupWindow &w) { windows.renderTag(w); };
  hooks.retired = [&queue, &popups, trimmed = std::pair<std::uint64_t, int>{platform::monotonic_ms(), 0}]() mutable {
    queue.admit();
    // What retired popups held goes back to the system, not only to the
    // allocator, once the screen is clear after a burst, or at most once a
    // minute: given back, it costs the next popup's window and GL context
    // its pages again (some tens of ms), so not after every popup.
    if (!popups.winlist.empty() || queue.waiting() != 0)
      return;
    const std::uint64_t now = platform::monotonic_ms();
    if (popups.windowsShown - trimmed.second >= static_cast<int>(kMaxPopupsOnScreen) || now - trimmed.first >= 60000) {
      malloc_trim(0);
      trimmed = {now, popups.windowsShown};
    }
  };
  loop.setHooks(std::move(hooks));
  loop.start();
  step("Calc time intervals\n");

  step("Register main window class\n");
  tray = std::make_unique<TrayIcon>(TrayVariant::popup);
  // Exit ends the pass in progress, then the loop, in order.
  QObject::connect(tray.get(), &TrayIcon::exitRequested, [&stop] { stop.request(); });
  // The tray tells whether the notifier has its database: nothing else on a
  // front desk's screen says why no popups come.
  tray->setStatus(feed.status(), feed.statusOk());
  feed.setStatusListener([&tray](bool connected, const std::string &status) { tray->setStatus(status, connected); });
  step("Created window\n");

  std::printf(sound.enabled() ? "Sound enabled.\n" : "Sound not enabled.\n");
  std::printf("Operating mode = %d\n", settings.display.operating_mode);
  std::fflush(nullptr);

  qt_fatal.reset();
  step("Starting main loop\n");
  loop.run();

  tray->OnClose();
  feed.endRepeatedErrors();
  feed.disConnectDB();
  // Popups still up go with their windows and contexts, before the
  // application that made them.
  popups.winlist.clear();
  mem_display();
  qc_cleanup();
  std::printf("End of loop, shutting down");
  std::fflush(nullptr);
  return 0;
}

}  // namespace

int main(int argc, char **argv)
{
  if (platform::answered_help_or_version(argc, argv, "popup", VELMORA_VERSION, print_help))
    return 0;
  return run(argc, argv);
}
