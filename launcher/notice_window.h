// The connection monitor's windows: NoticeWindow, a small modeless notice that
// the database connection was lost or has come back, which closes itself
// after two hours; and DebugLogWindow, the hidden diagnostic log of the
// connection tests.
#pragma once

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

// Seconds a notice stays open when nobody closes it.
inline constexpr int NOTICE_SECONDS = 7200;

class NoticeWindow : public QWidget {
  Q_OBJECT

 public:
  // A notice with its message and how many times the connection was lost
  // since the launcher started. Deletes itself when closed.
  NoticeWindow(const QString &message, int outages, QWidget *parent = nullptr);

  int secondsLeft() const { return secondsLeft_; }

  QLabel *noticeText;      // the message
  QLabel *notice2;         // the count
  QLabel *countdownLabel;  // the time left
  QPushButton *okButton;   // OK
  QTimer countdown;        // once a second

 public slots:
  // One second gone (countdown): the countdown, and the end when time is up.
  void tick();

 private:
  int secondsLeft_ = NOTICE_SECONDS;
};

// The diagnostic log's window: never shown, read by whoever looks for it.
class DebugLogWindow : public QWidget {
  Q_OBJECT

 public:
  explicit DebugLogWindow(QWidget *parent = nullptr);
  QPlainTextEdit *debugText;
};
