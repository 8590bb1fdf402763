/*
 * Builds the connection monitor's two windows in code. NoticeWindow stacks the message, the outage
 * count and a countdown above a right-aligned OK. Its one-second timer drives tick(), which counts
 * secondsLeft_ down and closes the window at zero. Closing by OK or by the timer also deletes it.
 * DebugLogWindow is a single read-only text area.
 */
#include "notice_window.h"

#include <QDateTime>
#include <QLocale>
#include <QVBoxLayout>

NoticeWindow::NoticeWindow(const QString &message, int outages, QWidget *parent)
    : QWidget(parent, Qt::Window),
      noticeText(new QLabel(message, this)),
      notice2(new QLabel(this)),
      countdownLabel(new QLabel(this)),
      okButton(new QPushButton(QStringLiteral("OK"), this))
{
  setObjectName(QStringLiteral("frmNotice"));
  // Both OK and the countdown end in close(), and this attribute makes that close free the window:
  // a pointer kept to it dangles afterwards.
  setAttribute(Qt::WA_DeleteOnClose);
  const QLocale locale = QLocale::system();
  const QDateTime now = QDateTime::currentDateTime();
  setWindowTitle(QStringLiteral("Velmora network activity as of ") + locale.toString(now.time(), QLocale::ShortFormat) +
                 QStringLiteral(" ") + locale.toString(now.date(), QLocale::ShortFormat));
  noticeText->setObjectName(QStringLiteral("noticeText"));
  noticeText->setWordWrap(true);
  notice2->setObjectName(QStringLiteral("notice2"));
  notice2->setText(QStringLiteral("This has happened ") + QString::number(outages) +
                   QStringLiteral(" time(s) since last restart"));
  countdownLabel->setObjectName(QStringLiteral("countdownLabel"));
  okButton->setObjectName(QStringLiteral("Command1"));
  okButton->setDefault(true);
  auto *layout = new QVBoxLayout(this);
  layout->addWidget(noticeText);
  layout->addWidget(notice2);
  layout->addWidget(countdownLabel);
  layout->addWidget(okButton, 0, Qt::AlignRight);
  setMinimumWidth(360);
  connect(okButton, &QPushButton::clicked, this, &QWidget::close);
  countdown.setObjectName(QStringLiteral("Timer1"));
  countdown.setInterval(1000);
  connect(&countdown, &QTimer::timeout, this, &NoticeWindow::tick);
  countdown.start();
}

void NoticeWindow::tick()
{
  --secondsLeft_;
  // Integer division rounds the minutes down: the first tick leaves 7199 seconds, shown as 119
  // minutes, and the last minute reads 0.
  countdownLabel->setText(QStringLiteral("Automatically closing this window in ") + QString::number(secondsLeft_ / 60) +
                          QStringLiteral(" minutes"));
  if (secondsLeft_ < 1) {
    countdown.stop();
    close();
  }
}

DebugLogWindow::DebugLogWindow(QWidget *parent) : QWidget(parent), debugText(new QPlainTextEdit(this))
{
  setObjectName(QStringLiteral("debugForm"));
  setWindowTitle(QStringLiteral("debug"));
  debugText->setObjectName(QStringLiteral("debugText"));
  debugText->setReadOnly(true);
  auto *layout = new QVBoxLayout(this);
  layout->addWidget(debugText);
}
