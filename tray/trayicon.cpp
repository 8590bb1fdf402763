// The tray icon, its menu and the about box (see trayicon.h).
#include "trayicon.h"

#include <glib.h>
#include <xcb/xcb.h>

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QImageReader>
#include <QMenu>
#include <QMessageBox>
#include <QMetaMethod>
#include <QPixmap>
#include <QtGui/qguiapplication_platform.h>

#include <poll.h>
#include <sys/socket.h>

#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/datadir.h"
#include "quill/qcdebug.h"

// Resources of a static library must be pulled in by name, outside any
// namespace.
static void init_tray_resources() { Q_INIT_RESOURCE(trayicon); }

namespace {

constexpr const char *ENTRAVO_DESCRIPTION =
    "Velmora Entravo\n\nThis software controls the contactless smartcard\nreader and records who "
    "uses it.\n";

// Every image of an icon file (an .ico holds several sizes); a null icon,
// with the reason in *why, when the file has none that can be read.
QIcon icon_from_file(const char *path, std::string *why)
{
  // Regular files only: opening a FIFO would wait for a writer, and the
  // program's start-up with it.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    *why = ec ? ec.message() : "not a regular file";
    return {};
  }
  QIcon icon;
  QImageReader reader(QString::fromLocal8Bit(path));
  int count = reader.imageCount();
  if (count <= 0)
    count = 1;
  for (int i = 0; i < count; ++i) {
    if (i > 0 && !reader.jumpToImage(i))
      break;
    QImage image = reader.read();
    if (!image.isNull())
      icon.addPixmap(QPixmap::fromImage(image));
  }
  if (icon.isNull())
    *why = reader.errorString().toStdString();
  return icon;
}

// The icon in shades of grey, its transparency kept: what the tray shows
// while the program is not in working order.
QIcon greyed(const QIcon &icon)
{
  QList<QSize> sizes = icon.availableSizes();
  if (sizes.isEmpty())
    sizes = {QSize(16, 16), QSize(32, 32)};
  QIcon out;
  for (const QSize &size : sizes) {
    QImage image = icon.pixmap(size).toImage().convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y) {
      auto *row = reinterpret_cast<QRgb *>(image.scanLine(y));
      for (int x = 0; x < image.width(); ++x) {
        const int grey = qGray(row[x]);
        row[x] = qRgba(grey, grey, grey, qAlpha(row[x]));
      }
    }
    out.addPixmap(QPixmap::fromImage(image));
  }
  return out;
}

void say(const char *line)
{
  std::fputs(line, stdout);
  std::fflush(stdout);
}

// The X connection Qt runs on, to look at it before Qt does: Qt ends the
// process as soon as its event processing finds the connection broken,
// which would stop the door without its stop sequence.
xcb_connection_t *qt_x_connection()
{
#if QT_CONFIG(xcb)
  auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
  auto *x11 = app != nullptr ? app->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return x11 != nullptr ? x11->connection() : nullptr;
#else
  return nullptr;
#endif
}

}  // namespace

bool DisplayAvailable()
{
  const char *platform = std::getenv("QT_QPA_PLATFORM");
  if (platform != nullptr && *platform != '\0' && std::strncmp(platform, "xcb", 3) != 0)
    return true;
  const char *display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0')
    return false;
  // Qt aborts the process when its xcb platform cannot connect, so find out
  // first with a connection of our own.
  xcb_connection_t *connection = xcb_connect(display, nullptr);
  const bool ok = connection != nullptr && xcb_connection_has_error(connection) == 0;
  if (connection != nullptr)
    xcb_disconnect(connection);
  return ok;
}

// --- TrayApplication -----------------------------------------------------------

TrayApplication::TrayApplication(const std::string &program_name) : name_(program_name)
{
  if (QCoreApplication::instance() != nullptr || !DisplayAvailable())
    return;
  argv_[0] = name_.data();
  // When the X server goes away, the next request written to its socket
  // raises SIGPIPE, whose default action ends the program silently before
  // the tray can notice the loss and carry on without it. A write to a
  // closed socket or pipe is an error to handle, not a reason to die.
  std::signal(SIGPIPE, SIG_IGN);
  app_ = std::make_unique<QApplication>(argc_, argv_);
  // QApplication takes the whole locale from the environment; with a decimal
  // comma the door's own sscanf and printf of numbers (relay_stretch, say)
  // would then read "0.5" as 0, but only on a computer with a display.
  // Numbers stay in C notation, as on a headless door.
  std::setlocale(LC_NUMERIC, "C");
}

TrayApplication::~TrayApplication()
{
  if (!app_)
    return;
  // Objects whose deletion was deferred go now, while Qt is still there.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  app_.reset();
}

// --- TrayIcon ------------------------------------------------------------------

TrayIcon::TrayIcon(TrayVariant variant, AboutSource about, QObject *parent)
    : QObject(parent), variant_(variant), about_(std::move(about))
{
  setObjectName(QString::fromUtf8(variant == TrayVariant::popup      ? POPUP_CLASS
                                  : variant == TrayVariant::launcher ? LAUNCHER_CLASS
                                                                     : ENTRAVO_TITLE));

  QCoreApplication *core = QCoreApplication::instance();
  if (core == nullptr) {
    say(NO_DISPLAY_MESSAGE);
    return;
  }
  if (qobject_cast<QApplication *>(core) == nullptr) {
    // Menus and message boxes cannot live in a Qt application without widgets.
    QERROR("the Qt application has no widgets; running without a tray icon");
    say(NO_DISPLAY_MESSAGE);
    return;
  }
  // The tray is not a window: closing the about box must not end a program
  // that runs Qt's event loop.
  QApplication::setQuitOnLastWindowClosed(false);
  init_tray_resources();
  gui_ = true;
  x_ = qt_x_connection();

  make_menu();
  // The launcher shows its icon once its programs run.
  if (variant_ != TrayVariant::launcher)
    AddTrayIcon();
}

void TrayIcon::make_menu()
{
  menu_ = std::make_unique<QMenu>();
  const auto add = [this](TrayCommand id, const char *caption, const char *name) {
    QAction *a = menu_->addAction(QString::fromUtf8(caption));
    a->setData(static_cast<int>(id));
    if (name != nullptr)
      a->setObjectName(QString::fromUtf8(name));
    connect(a, &QAction::triggered, this, [this, id] { OnCommand(id); });
    return a;
  };
  if (variant_ != TrayVariant::launcher) {
    QAction *about_item = add(TrayCommand::about, "About...", nullptr);
    add(TrayCommand::exit, "Exit", nullptr);
    menu_->setDefaultAction(about_item);  // QMenu draws it bold
    return;
  }
  // The launcher's menu keeps the names its items have always had.
  menu_->setObjectName(QStringLiteral("mnuPopup"));
  menu_->setTitle(QStringLiteral("Popup"));
  add(TrayCommand::about, "About", "mnuAbout");
  menu_->addSeparator()->setObjectName(QStringLiteral("mnuSep1"));
  add(TrayCommand::manage, "Manage Programs", "mnuManage");
  add(TrayCommand::settings, "Launcher Settings", "mnuDB");
  add(TrayCommand::update, "Update on Restart", "mnuUpdate");
  add(TrayCommand::exit, "Exit", "mnuExit");
  grey_unserved();
}

void TrayIcon::grey_unserved()
{
  if (variant_ != TrayVariant::launcher || !menu_)
    return;
  const auto served = [this](auto signal) { return isSignalConnected(QMetaMethod::fromSignal(signal)); };
  item(TrayCommand::manage)->setEnabled(served(&TrayIcon::manageRequested));
  item(TrayCommand::settings)->setEnabled(served(&TrayIcon::settingsRequested));
  item(TrayCommand::update)->setEnabled(served(&TrayIcon::updateRequested));
}

QAction *TrayIcon::item(TrayCommand id) const
{
  if (!menu_)
    return nullptr;
  for (QAction *a : menu_->actions())
    if (!a->isSeparator() && a->data().toInt() == static_cast<int>(id))
      return a;
  return nullptr;
}

bool TrayIcon::iconShown() const { return gui_ && icon_ && icon_->isVisible(); }

TrayIcon::~TrayIcon()
{
  if (!gui_ && !display_lost_)
    return;
  if (QCoreApplication::instance() == nullptr) {
    // The application went first (a program's mistake): touching the
    // widgets now would crash, so leave them to the end of the process.
    (void)menu_.release();
    (void)icon_.release();
    return;
  }
  // With the display gone the X calls below fail quietly; what matters is
  // that no Qt object outlives the application.
  gui_ = true;
  OnClose();
  delete box_.data();
  menu_.reset();
  icon_.reset();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

int TrayIcon::display_fd() const
{
  if (!gui_ || x_ == nullptr)
    return -1;
  return xcb_get_file_descriptor(x_);
}

namespace {

// Whether the X server has closed the connection: the socket is at its end.
// Qt's reader thread notices that a moment later and then ends the process,
// so the tray looks at the socket itself before running Qt's events. A
// server that ends sends its last events first (the tray host's windows
// going), so the end counts even behind data not yet read: POLLRDHUP.
bool server_closed(int fd)
{
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0)
    return false;
  if ((p.revents & (POLLHUP | POLLERR | POLLNVAL | POLLRDHUP)) != 0)
    return true;
  char c;
  return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

}  // namespace

bool TrayIcon::display_alive()
{
  if (x_ == nullptr)
    return true;
  if (xcb_connection_has_error(x_) == 0 && !server_closed(xcb_get_file_descriptor(x_)))
    return true;
  // The program goes on as on a computer without a display; the Qt objects
  // stay, untouched, until the end.
  gui_ = false;
  display_lost_ = true;
  modal_ = false;
  QERROR("the X connection broke; running without a tray icon");
  say(DISPLAY_LOST_MESSAGE);
  return false;
}

void TrayIcon::pump()
{
  if (!gui_ || !display_alive())
    return;
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  // There is no event loop to run deferred deletions (a closed about box).
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

std::vector<int> TrayIcon::wake_fds() const
{
  std::vector<int> fds;
  if (!gui_)
    return fds;
  if (int x = display_fd(); x >= 0)
    fds.push_back(x);
  // Qt runs its events through GLib's default context on this thread; what
  // that context would poll (its wake-up first) is asked without running it.
  GMainContext *context = g_main_context_default();
  if (!g_main_context_acquire(context))
    return fds;
  gint priority = 0;
  g_main_context_prepare(context, &priority);
  GPollFD polled[8];
  gint timeout = 0;
  const gint n = g_main_context_query(context, priority, &timeout, polled, 8);
  for (gint i = 0; i < n && i < 8; ++i) {
    if (polled[i].fd >= 0)
      fds.push_back(polled[i].fd);
    polled[i].revents = 0;
  }
  g_main_context_check(context, priority, polled, n < 8 ? n : 8);
  g_main_context_release(context);
  return fds;
}

QMessageBox *TrayIcon::about_box() const { return box_.data(); }

void TrayIcon::AddTrayIcon()
{
  if (!gui_)
    return;
  icon_file_.clear();
  if (variant_ == TrayVariant::popup) {
    // A popup.ico in the working directory is the site's own; else the one
    // shipped in the data folder, else the built-in one.
    std::error_code ec;
    const bool there = std::filesystem::exists(std::filesystem::symlink_status(POPUP_ICON_FILE, ec));
    std::string why;
    image_ = icon_from_file(POPUP_ICON_FILE, &why);
    if (image_.isNull()) {
      const std::string shipped = platform::data_file(std::string("popup/") + POPUP_ICON_FILE).string();
      std::string shipped_why;
      image_ = icon_from_file(shipped.c_str(), &shipped_why);
      if (!image_.isNull())
        icon_file_ = shipped;
      else
        image_ = LoadSmallIcon(TrayVariant::popup);
      const char *used = icon_file_.empty() ? "the built-in icon" : "the shipped icon";
      // No file is the usual case; a file that is there but cannot be read
      // is the site's mistake, and said.
      if (there)
        QERROR("%s cannot be read (%s); using %s", POPUP_ICON_FILE, why.c_str(), used);
      else
        QDEBUG(40, "no %s; using %s\n", POPUP_ICON_FILE, used);
    } else {
      icon_file_ = POPUP_ICON_FILE;
    }
  } else {
    image_ = LoadSmallIcon(variant_);
  }
  image_greyed_ = greyed(image_);

  if (!icon_) {
    icon_ = std::make_unique<QSystemTrayIcon>();
    connect(icon_.get(), &QSystemTrayIcon::activated, this, &TrayIcon::onActivated);
  }
  show_status();
  // Without a tray host this is harmless; Qt docks the icon when one starts.
  icon_->show();
}

void TrayIcon::setStatus(const std::string &line, bool ok)
{
  if (line == status_ && ok == status_ok_)
    return;
  status_ = line;
  status_ok_ = ok;
  QDEBUG(40, "tray tool tip: %s\n", tool_tip().c_str());
  show_status();
}

const char *TrayIcon::tip() const
{
  switch (variant_) {
    case TrayVariant::popup:
      return POPUP_TIP;
    case TrayVariant::launcher:
      return LAUNCHER_TIP;
    case TrayVariant::entravo:
      break;
  }
  return ENTRAVO_TITLE;
}

std::string TrayIcon::tool_tip() const
{
  std::string tip = this->tip();
  if (!status_.empty())
    tip += "\n" + status_;
  return tip;
}

void TrayIcon::show_status()
{
  if (!gui_ || !icon_)
    return;
  icon_->setIcon(status_ok_ ? image_ : image_greyed_);
  // A status comes in others' words (a server's error message, a database's
  // name), never to be taken for markup: Qt looks for markup on a text's
  // first line only, and that is always the variant's own tip.
  icon_->setToolTip(QString::fromUtf8(tool_tip().c_str()));
}

void TrayIcon::RemoveTrayIcon()
{
  if (!gui_ || !icon_)
    return;
  icon_->hide();
}

void TrayIcon::OnClose()
{
  if (!gui_)
    return;
  RemoveTrayIcon();
  if (menu_)
    menu_->hide();
  if (box_)
    box_->close();
}

bool TrayIcon::ShowPopupMenu(std::optional<QPoint> position)
{
  if (!gui_ || !menu_)
    return false;
  if (modal_) {
    QDEBUG(40, "tray menu not shown: the about box is open\n");
    return false;
  }
  // The log tells support what the operator was offered.
  std::string items;
  for (QAction *action : menu_->actions()) {
    if (!items.empty())
      items += ", ";
    items += "\"" + action->text().toStdString() + "\" " + std::to_string(action->data().toInt());
    if (action == menu_->defaultAction())
      items += " default";
  }
  QDEBUG(40, "tray menu shown: %s\n", items.c_str());
  grey_unserved();
  // popup(), not exec(): exec() would run a nested loop and hold up the
  // program's own work (the door's cards, the launcher's supervision).
  menu_->popup(position ? *position : QCursor::pos());
  return true;
}

bool TrayIcon::OnCommand(TrayCommand id)
{
  if (modal_) {
    QDEBUG(40, "tray command %d ignored: the about box is open\n", static_cast<int>(id));
    return false;
  }
  switch (id) {
    case TrayCommand::about:
      // The launcher's About names the program in the menu and opens nothing.
      if (variant_ == TrayVariant::launcher)
        break;
      modal_ = true;
      statusbox();
      // Without a box (no display) there is nothing to wait for.
      if (!box_)
        modal_ = false;
      break;
    case TrayCommand::exit:
      OnClose();
      // Last: the program may end the tray's life in answer.
      emit exitRequested();
      break;
    case TrayCommand::manage:
      emit manageRequested();
      break;
    case TrayCommand::settings:
      emit settingsRequested();
      break;
    case TrayCommand::update:
      emit updateRequested();
      break;
  }
  return true;
}

std::string TrayIcon::about_text() const
{
  if (variant_ == TrayVariant::popup)
    return POPUP_ABOUT;
  return about_ ? about_() : std::string(ENTRAVO_DESCRIPTION);
}

void TrayIcon::statusbox()
{
  const std::string text = about_text();
  if (!gui_) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    return;
  }
  if (box_)
    return;

  const char *title = variant_ == TrayVariant::popup ? POPUP_TITLE : ENTRAVO_TITLE;
  // Not exec(): a modal box would run its own loop and the door would stop
  // deciding cards while it is open. The modal flag keeps it single instead.
  auto *box = new QMessageBox(QMessageBox::Information, QString::fromUtf8(title), QString::fromUtf8(text.c_str()),
                              QMessageBox::Ok);
  box->setTextFormat(Qt::PlainText);  // the display mirror is reader text, not markup
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::NonModal);
  box->setWindowFlag(Qt::WindowStaysOnTopHint);
  connect(box, &QObject::destroyed, this, [this] { modal_ = false; });
  connect(box, &QDialog::finished, this, [this] {
    modal_ = false;
    QDEBUG(40, "about box closed\n");
  });
  // What the box said goes to the log too: the door computer's screen is
  // rarely in front of whoever reads the log.
  QDEBUG(40, "about box shown: %s\n", text.c_str());
  box_ = box;
  box->show();
  box->raise();
  box->activateWindow();
}

QIcon TrayIcon::LoadSmallIcon(TrayVariant which)
{
  init_tray_resources();
  const QLatin1String name(which == TrayVariant::popup      ? "popup"
                           : which == TrayVariant::launcher ? "launcher"
                                                            : "entravo");
  QIcon icon;
  for (int size : {16, 32})
    icon.addFile(QStringLiteral(":/tray/%1%2.png").arg(name).arg(size), QSize(size, size));
  return icon;
}

void TrayIcon::onActivated(QSystemTrayIcon::ActivationReason reason)
{
  if (variant_ == TrayVariant::launcher) {
    // Left and right click both open the launcher's menu.
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::Context)
      ShowPopupMenu();
    return;
  }
  if (reason == QSystemTrayIcon::DoubleClick)
    OnCommand(TrayCommand::about);
  else if (reason == QSystemTrayIcon::Context)
    ShowPopupMenu();
}

// --- the about text -----------------------------------------------------------

const char *ReaderHealth(int successes)
{
  if (successes < -20)
    return "error";
  if (successes < -3)
    return "error?";
  if (successes < 3)
    return "error??";
  if (successes < 10)
    return "OK - Reader Detected";
  return "OK! - Reader Detected";
}

const char *DoorModeName(int doormode)
{
  static constexpr const char *names[] = {"locked", "active", "unlocked"};
  if (doormode < 0 || doormode > 2)
    return "unknown";
  return names[doormode];
}

std::string AboutText(const char *door_id, int doormode, int successes, const char *reader_display)
{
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
