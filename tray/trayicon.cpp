// The tray icon, its menu and the about box (see trayicon.h).
#include "trayicon.h"

#include <xcb/xcb.h>

#include <QApplication>
#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>
#include <QCoreApplication>
#include <QCursor>
#include <QEvent>
#include <QImageReader>
#include <QPixmap>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quill/qcdebug.h"
#include "quill/quill.hpp"
#include "runstate.h"

// Resources of a static library must be pulled in by name.
static void init_tray_resources() { Q_INIT_RESOURCE(trayicon); }

TrayState tray;

TrayState::TrayState() = default;
TrayState::~TrayState() {
  // At process exit Qt may already be gone; whatever is left is the
  // process's to reclaim, so let go of it without calling into Qt.
  (void)menu.release();
  (void)icon.release();
  (void)hWnd.release();
  (void)app.release();
}

namespace {

constexpr const char *ENTRAVO_DESCRIPTION =
    "Velmora Entravo\n\nThis software controls the contactless smartcard\nreader and records who "
    "uses it.\n";

QIcon icon_from_file(const char *path) {
  QIcon icon;
  QImageReader reader(QString::fromLocal8Bit(path));
  int count = reader.imageCount();
  if (count <= 0) count = 1;
  for (int i = 0; i < count; ++i) {
    if (i > 0 && !reader.jumpToImage(i)) break;
    QImage image = reader.read();
    if (!image.isNull()) icon.addPixmap(QPixmap::fromImage(image));
  }
  return icon;
}

void say_no_display() {
  if (tray.said_no_display) return;
  tray.said_no_display = true;
  std::fputs(NO_DISPLAY_MESSAGE, stdout);
  std::fflush(stdout);
}

// Whether the X connection the tray runs on has broken. Qt ends the
// process with status 1 as soon as its event processing finds it broken,
// which would stop the door without its stop sequence; so look first.
bool x_connection_broken() {
#if QT_CONFIG(xcb)
  auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
  auto *x11 = app != nullptr ? app->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  xcb_connection_t *connection = x11 != nullptr ? x11->connection() : nullptr;
  return connection != nullptr && xcb_connection_has_error(connection) != 0;
#else
  return false;
#endif
}

}  // namespace

bool DisplayAvailable() {
  const char *platform = std::getenv("QT_QPA_PLATFORM");
  if (platform != nullptr && *platform != '\0' && std::strncmp(platform, "xcb", 3) != 0) return true;
  const char *display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return false;
  // Qt aborts the process when its xcb platform cannot connect, so find out
  // first with a connection of our own.
  xcb_connection_t *connection = xcb_connect(display, nullptr);
  const bool ok = connection != nullptr && xcb_connection_has_error(connection) == 0;
  if (connection != nullptr) xcb_disconnect(connection);
  return ok;
}

void RegisterMainWndClass(TrayVariant variant, TrayReaderSource reader) {
  if (tray.registered) UnregisterMainWndClass();
  tray.variant = variant;
  tray.reader = reader;
  tray.class_name = variant == TrayVariant::popup ? POPUP_CLASS : ENTRAVO_TITLE;
  tray.g_bModalState = false;
  tray.registered = true;

  if (QCoreApplication::instance() == nullptr && !DisplayAvailable()) {
    say_no_display();
    return;
  }
  if (QCoreApplication::instance() == nullptr) {
    const char *name = qc_progname();
    if (name == nullptr || *name == '\0') name = variant == TrayVariant::popup ? "popup" : "entravo";
    std::snprintf(tray.arg0, sizeof tray.arg0, "%s", name);
    tray.argc = 1;
    tray.app = std::make_unique<QApplication>(tray.argc, tray.argv);
  } else if (qobject_cast<QApplication *>(QCoreApplication::instance()) == nullptr) {
    // Someone made a Qt application without widgets; menus and message
    // boxes cannot live in it.
    QERROR("the Qt application has no widgets; running without a tray icon");
    say_no_display();
    return;
  }
  // The tray is not a window: closing the about box must not end anything.
  QApplication::setQuitOnLastWindowClosed(false);
  init_tray_resources();
  tray.gui = true;

  tray.hWnd = std::make_unique<QObject>();
  tray.hWnd->setObjectName(QString::fromUtf8(tray.class_name.c_str()));

  tray.menu = std::make_unique<QMenu>();
  QAction *about = tray.menu->addAction(QStringLiteral("About..."));
  QAction *exit = tray.menu->addAction(QStringLiteral("Exit"));
  about->setData(IDM_ABOUT);
  exit->setData(IDM_EXIT);
  tray.menu->setDefaultAction(about);
  QObject::connect(tray.menu.get(), &QMenu::triggered, tray.hWnd.get(), [](QAction *action) {
    WindowProc(TM_COMMAND, static_cast<unsigned long>(action->data().toInt()), 0);
  });
  QObject::connect(tray.menu.get(), &QMenu::aboutToShow, tray.hWnd.get(),
                   [] { WindowProc(TM_INITMENUPOPUP, 0, 0); });
  QObject::connect(tray.menu.get(), &QMenu::aboutToHide, tray.hWnd.get(),
                   [] { WindowProc(TM_MENUCLOSED, 0, 0); });

  WindowProc(TM_CREATE, 0, 0);
}

void UnregisterMainWndClass() {
  if (tray.gui || tray.display_lost) {
    // With the display gone the X calls below fail quietly; what matters is
    // that no Qt object outlives the application.
    tray.gui = true;
    OnClose();
    delete tray.box.data();
    tray.box.clear();
    tray.menu.reset();
    tray.icon.reset();
    tray.hWnd.reset();
    // Objects whose deletion was deferred go now, while Qt is still there.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    tray.app.reset();
  }
  tray.gui = false;
  tray.display_lost = false;
  tray.registered = false;
  tray.g_bModalState = false;
  tray.icon_file.clear();
  tray.reader = nullptr;
}

void PumpMessages() {
  if (!tray.gui) return;
  if (x_connection_broken()) {
    // The door goes on as on a computer without a display; the Qt objects
    // stay, untouched, until UnregisterMainWndClass.
    tray.gui = false;
    tray.display_lost = true;
    tray.g_bModalState = false;
    QERROR("the X connection broke; running without a tray icon");
    std::fputs(DISPLAY_LOST_MESSAGE, stdout);
    std::fflush(stdout);
    return;
  }
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  // There is no event loop to run deferred deletions (a closed about box).
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

long WindowProc(unsigned message, unsigned long wParam, long lParam) {
  switch (message) {
    case TM_CREATE:
      if (tray.variant == TrayVariant::popup)
        AddTrayIcon(TRAY_ICON_ID, TM_TRAYICON, 0, POPUP_TIP);
      else
        AddTrayIcon(TRAY_ICON_ID, TM_TRAYICON, IDI_ENTRAVO, ENTRAVO_TITLE);
      return 0;
    case TM_CLOSE:
      // The main loop finishes its pass and stops in order.
      server_running = 0;
      OnClose();
      return 0;
    case TM_COMMAND:
      return OnCommand(static_cast<int>(wParam));
    case TM_INITMENUPOPUP:
      OnInitMenuPopup();
      return 0;
    case TM_TRAYICON:
      switch (lParam) {
        case TRAY_MOUSEMOVE:
          OnTrayIconMouseMove();
          break;
        case TRAY_LBUTTONDBLCLK:
          WindowProc(TM_COMMAND, IDM_ABOUT, 0);
          break;
        case TRAY_RBUTTONUP:
          ShowPopupMenu();
          break;
        default:
          break;
      }
      return 0;
    case TM_MENUCLOSED:
    default:
      return 0;
  }
}

void AddTrayIcon(unsigned id, unsigned callback_message, int icon_resource, const std::string &tip) {
  if (!tray.gui || id != TRAY_ICON_ID) return;
  QIcon image;
  tray.icon_file.clear();
  if (icon_resource == 0) {
    image = icon_from_file(POPUP_ICON_FILE);
    if (image.isNull()) {
      QDEBUG(40, "cannot read %s; using the built-in icon\n", POPUP_ICON_FILE);
      image = LoadSmallIcon(IDI_POPUP);
    } else {
      tray.icon_file = POPUP_ICON_FILE;
    }
  } else {
    image = LoadSmallIcon(icon_resource);
  }

  if (!tray.icon) {
    tray.icon = std::make_unique<QSystemTrayIcon>();
    // Qt reports the icon's clicks; turn them into the procedure's messages.
    QObject::connect(tray.icon.get(), &QSystemTrayIcon::activated, tray.hWnd.get(),
                     [callback_message](QSystemTrayIcon::ActivationReason reason) {
                       if (reason == QSystemTrayIcon::DoubleClick)
                         WindowProc(callback_message, TRAY_ICON_ID, TRAY_LBUTTONDBLCLK);
                       else if (reason == QSystemTrayIcon::Context)
                         WindowProc(callback_message, TRAY_ICON_ID, TRAY_RBUTTONUP);
                     });
  }
  tray.icon->setIcon(image);
  tray.icon->setToolTip(QString::fromUtf8(tip.c_str()));
  // Without a tray host this is harmless; Qt docks the icon when one starts.
  tray.icon->show();
}

void RemoveTrayIcon(unsigned id) {
  if (!tray.gui || id != TRAY_ICON_ID || !tray.icon) return;
  tray.icon->hide();
}

void OnClose() {
  if (!tray.gui) return;
  RemoveTrayIcon(TRAY_ICON_ID);
  if (tray.menu) tray.menu->hide();
  if (tray.box) tray.box->close();
}

bool ShowPopupMenu(std::optional<QPoint> position, int /*default_item*/) {
  if (!tray.gui || !tray.menu) return false;
  if (tray.g_bModalState) {
    QDEBUG(40, "tray menu not shown: the about box is open\n");
    return false;
  }
  // The log tells support what the operator was offered.
  std::string items;
  for (QAction *action : tray.menu->actions()) {
    if (!items.empty()) items += ", ";
    items += "\"" + action->text().toStdString() + "\" " + std::to_string(action->data().toInt());
    if (action == tray.menu->defaultAction()) items += " default";
  }
  QDEBUG(40, "tray menu shown: %s\n", items.c_str());
  // popup(), not exec(): exec() would run a nested loop and hold up the door.
  tray.menu->popup(position ? *position : QCursor::pos());
  return true;
}

int OnCommand(int id) {
  if (tray.g_bModalState) {
    QDEBUG(40, "tray command %d ignored: the about box is open\n", id);
    return 1;
  }
  switch (id) {
    case IDM_ABOUT:
      tray.g_bModalState = true;
      statusbox();
      // Without a box (no display) there is nothing to wait for.
      if (!tray.box) tray.g_bModalState = false;
      break;
    case IDM_EXIT:
      WindowProc(TM_CLOSE, 0, 0);
      break;
    default:
      break;
  }
  return 0;
}

void statusbox() {
  std::string title;
  std::string text;
  if (tray.variant == TrayVariant::popup) {
    title = POPUP_TITLE;
    text = POPUP_ABOUT;
  } else {
    const TrayReaderView reader = tray.reader != nullptr ? tray.reader() : TrayReaderView{};
    const std::optional<std::string> door = quill::get("door_id");
    title = ENTRAVO_TITLE;
    text = AboutText(door ? door->c_str() : nullptr, doormode, reader.successes, reader.reader_display);
  }

  if (!tray.gui) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    return;
  }
  if (tray.box) return;

  // Not exec(): a modal box would run its own loop and the door would stop
  // deciding cards while it is open. g_bModalState keeps it single instead.
  auto *box = new QMessageBox(QMessageBox::Information, QString::fromUtf8(title.c_str()),
                              QString::fromUtf8(text.c_str()), QMessageBox::Ok);
  box->setTextFormat(Qt::PlainText);  // the display mirror is reader text, not markup
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::NonModal);
  box->setWindowFlag(Qt::WindowStaysOnTopHint);
  QObject::connect(box, &QObject::destroyed, tray.hWnd.get(), [] { tray.g_bModalState = false; });
  QObject::connect(box, &QDialog::finished, tray.hWnd.get(), [] {
    tray.g_bModalState = false;
    QDEBUG(40, "about box closed\n");
  });
  // What the box said goes to the log too: the door computer's screen is
  // rarely in front of whoever reads the log.
  QDEBUG(40, "about box shown: %s\n", text.c_str());
  tray.box = box;
  box->show();
  box->raise();
  box->activateWindow();
}

QIcon LoadSmallIcon(int resource_id) {
  init_tray_resources();
  const char *name = nullptr;
  if (resource_id == IDI_ENTRAVO)
    name = "entravo";
  else if (resource_id == IDI_POPUP)
    name = "popup";
  else
    return QIcon();
  QIcon icon;
  for (int size : {16, 32})
    icon.addFile(QStringLiteral(":/tray/%1%2.png").arg(QLatin1String(name)).arg(size),
                 QSize(size, size));
  return icon;
}

void OnTrayIconMouseMove() {}

void OnInitMenuPopup() {}

const char *ReaderHealth(int successes) {
  if (successes < -20) return "error";
  if (successes < -3) return "error?";
  if (successes < 3) return "error??";
  if (successes < 10) return "OK - Reader Detected";
  return "OK! - Reader Detected";
}

const char *DoorModeName(int doormode) {
  static constexpr const char *names[] = {"locked", "active", "unlocked"};
  if (doormode < 0 || doormode > 2) return "unknown";
  return names[doormode];
}

std::string AboutText(const char *door_id, int doormode, int successes,
                      const char *reader_display) {
  std::string text = ENTRAVO_DESCRIPTION;
  text += "\n Door Number ";
  text += door_id != nullptr ? door_id : "(null)";
  text += ", ";
  text += DoorModeName(doormode);
  text += ", ";
  text += ReaderHealth(successes);
  text += "\n";
  text += reader_display != nullptr ? reader_display : "<>";
  return text;
}
