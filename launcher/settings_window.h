// The settings window: the database settings of shell.conf (tested before
// they are saved), the station id and the receipt printer. Opened from the
// tray while the launcher runs (changes then take effect at the next start),
// or by start-up when it cannot go on; then OK and Cancel start the launcher
// again, and closing it ends the launcher.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>

#include <optional>
#include <string>

#include "database.h"

class Launcher;
class ReceiptPrinter;

// What the connection test shows for a failure: "No connection" when no
// server answered, "Bad user/pass" when it refused the user or password
// (SQLSTATE 28P01, 28000), "Old database" when it answered the schema query
// with an SQL error (class 42: no config table, no column), otherwise
// "Connection error".
QString connectionStatus(const DbError &error);

// A station id as typed, made a whole number: blanks around it and leading
// zeros dropped, a fraction rounded to the nearest whole number with halves
// going to the even neighbour ("007" and " 7.5 " give "7" and "8"). ""
// for an empty text; nullopt for one that is not a decimal number or lies
// outside -32768 to 32767.
std::optional<std::string> normaliseStationId(const std::string &text);

class SettingsWindow : public QWidget {
  Q_OBJECT

 public:
  SettingsWindow(Launcher &launcher, ReceiptPrinter &printer, QWidget *parent = nullptr);

  // The window's load: the fields from the launcher's settings, the
  // printers, and a connection test.
  void load();

  // Whether the last connection test ended with "Connection OK".
  bool connectionTested() const { return tested_; }

  // The handlers of the buttons and the check box.
  void cmdTestConnClick();
  void cmdOKClick();
  void cmdCancelClick();
  void chkEscPosClick();
  void cmdTestPrintClick();
  void cmdTestDrawerClick();

  QGroupBox *Frame1;
  QLineEdit *txtServer;
  QLineEdit *txtUsername;
  QLineEdit *txtPassword;
  QLineEdit *txtDatabase;
  QLineEdit *txtStationID;
  QPushButton *cmdTestConn;
  QLabel *lblStatus;
  QCheckBox *chkEscPos;
  QLabel *lblPrinter;
  // The installed queues to choose from; a socket://host:port or device
  // printer is typed in.
  QComboBox *cmbPrinter;
  QPushButton *cmdTestPrint;
  QPushButton *cmdTestDrawer;
  QPushButton *cmdOK;
  QPushButton *cmdCancel;

 protected:
  // Closed while the launcher is not running (start-up could not go on):
  // nothing keeps the launcher, and it ends.
  void closeEvent(QCloseEvent *event) override;

 private:
  void enablePrinter(bool on);
  void fillPrinters();

  Launcher &launcher_;
  ReceiptPrinter &printer_;
  bool tested_ = false;
};
