#include "tray_menu.h"

#include <QCursor>
#include <QMetaMethod>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

TrayMenu::TrayMenu() : menu_(std::make_unique<QMenu>())
{
  setObjectName(QStringLiteral("frmPopup"));
  menu_->setObjectName(QStringLiteral("mnuPopup"));
  menu_->setTitle(QStringLiteral("Popup"));
  auto item = [this](const char *name, const char *caption) {
    QAction *a = menu_->addAction(QString::fromUtf8(caption));
    a->setObjectName(QString::fromUtf8(name));
    return a;
  };
  mnuAbout = item("mnuAbout", "About");
  mnuSep1 = menu_->addSeparator();
  mnuSep1->setObjectName(QStringLiteral("mnuSep1"));
  mnuManage = item("mnuManage", "Manage Programs");
  mnuDB = item("mnuDB", "Launcher Settings");
  mnuUpdate = item("mnuUpdate", "Update on Restart");
  mnuExit = item("mnuExit", "Exit");
  // About has no action: the item names the program and opens nothing.
  connect(mnuManage, &QAction::triggered, this, &TrayMenu::manageRequested);
  connect(mnuDB, &QAction::triggered, this, &TrayMenu::settingsRequested);
  connect(mnuUpdate, &QAction::triggered, this, &TrayMenu::updateRequested);
  connect(mnuExit, &QAction::triggered, this, &TrayMenu::exitRequested);
  connect(menu_.get(), &QMenu::aboutToShow, this, &TrayMenu::updateItems);
  updateItems();
}

TrayMenu::~TrayMenu() = default;

void TrayMenu::updateItems()
{
  auto served = [this](auto signal) { return isSignalConnected(QMetaMethod::fromSignal(signal)); };
  mnuManage->setEnabled(served(&TrayMenu::manageRequested));
  mnuDB->setEnabled(served(&TrayMenu::settingsRequested));
  mnuUpdate->setEnabled(served(&TrayMenu::updateRequested));
}

QIcon TrayMenu::launcherIcon()
{
  QIcon icon;
  for (int size : {16, 32}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x1f, 0x4e, 0x8c));
    p.drawRoundedRect(QRectF(0.5, 0.5, s - 1, s - 1), s / 5, s / 5);
    // A white V: the product's initial.
    QPainterPath v;
    v.moveTo(s * 0.22, s * 0.24);
    v.lineTo(s * 0.50, s * 0.80);
    v.lineTo(s * 0.78, s * 0.24);
    p.setPen(QPen(Qt::white, s / 7.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(v);
    p.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

void TrayMenu::addTrayIcon()
{
  if (!icon_) {
    icon_ = std::make_unique<QSystemTrayIcon>(launcherIcon());
    icon_->setToolTip(QString::fromUtf8(TRAY_TIP));
    // Left and right click both open the menu. No context menu is handed to
    // Qt: it would open it itself on the right click only.
    connect(icon_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
      if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::Context)
        showMenu(QCursor::pos());
    });
  }
  // Without a tray host this is harmless; Qt docks the icon when one starts.
  icon_->show();
}

void TrayMenu::removeTrayIcon()
{
  if (menu_)
    menu_->hide();
  if (icon_)
    icon_->hide();
}

void TrayMenu::showMenu(const QPoint &at)
{
  if (busy_ || !iconShown())
    return;
  // popup(), not exec(): a nested loop would hold up the supervision.
  menu_->popup(at);
  menu_->raise();
  menu_->activateWindow();
}
