// The settings window (object name "frmConfig"): the database settings of
// shell.conf (tested before they are saved), the station id and the receipt
// printer. Opened from the tray while the launcher runs (changes then take
// effect at the next start; a receipt printer chosen after the start-up's
// printer question is taken at once), or by start-up when it cannot go on;
// then OK and Cancel start the launcher again, and closing it ends the
// launcher. The connection test and the printer list come from the event
// loop: the window never holds the launcher.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

#include "settings.h"

class Launcher;
class ReceiptPrinter;

// A station id as typed, made a whole number: blanks around it and leading
// zeros dropped, a fraction rounded to the nearest whole number with halves
// going to the even neighbour ("007" and " 7.5 " give "7" and "8"). "" for
// an empty text; nullopt for one that is not a decimal number or not a
// station number (1 to 32767).
std::optional<std::string> normaliseStationId(const std::string &text);

class SettingsWindow : public QWidget {
  Q_OBJECT

 public:
  SettingsWindow(Launcher &launcher, ReceiptPrinter &printer, QWidget *parent = nullptr);

  // The window's load: the fields from the launcher's settings, the
  // printers, and a connection test.
  void load();

  // Whether the last connection test ended with "Connection OK"; whether a
  // test is under way.
  bool connectionTested() const { return tested_; }
  bool testing() const { return testing_; }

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
  // Closed by its X: the launcher is told (start-up's window ends it).
  void closeEvent(QCloseEvent *event) override;

 private:
  // Tests the fields' settings; `then` gets whether they are good.
  void testConnection(std::function<void(bool)> then);
  void save(const std::string &station);
  void enablePrinter(bool on);
  void fillPrinters();

  Launcher &launcher_;
  ReceiptPrinter &printer_;
  std::vector<std::string> installed_;  // the printers, as last listed
  bool tested_ = false;
  bool testing_ = false;
  bool closing_by_button_ = false;
  unsigned test_ = 0;  // counts tests: the answer of an older one is not shown
};
