/*
 * The launcher's settings window: the constructor builds and wires the form, load() fills it from
 * the launcher's settings, lists the printers in the background and starts a connection test, and
 * OK writes shell.conf through save() only after the station id parses and a fresh connection test
 * succeeds. The answers of connection tests arrive later from the event loop; the counter test_
 * tags each test so that only the newest one updates the window, and closing the window also bumps
 * it. The flag closing_by_button_ lets closeEvent tell Cancel apart from the window's X, so the
 * launcher hears of exactly one of settingsCancelled() or settingsClosed().
 */
#include "settings_window.h"

#include <QCloseEvent>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "background.h"
#include "database.h"
#include "launcher.h"
#include "quilldb/shellconf.h"
#include "receipt_printer.h"

// Traced example: " +007.50 " is trimmed to "+007.50", loses the '+', and splits into whole "007"
// and fraction "50". Whole becomes "7", the fraction is exactly a half and 7 is odd, so the result
// is "8"; "2.5" stays "2", while "." and "-3" give nullopt.
std::optional<std::string> normaliseStationId(const std::string &text)
{
  // Only spaces and tabs count as blanks; an empty or all-blank text gives "", which save() then
  // leaves out of shell.conf.
  const std::size_t b = text.find_first_not_of(" \t");
  if (b == std::string::npos)
    return std::string();
  std::string s = text.substr(b, text.find_last_not_of(" \t") - b + 1);
  // s is non-empty here because b found a non-blank character; only one leading '+' is dropped,
  // and a '-' fails the digit check below.
  if (s.front() == '+')
    s.erase(0, 1);
  // Only the first dot splits the text; a second dot lands in fraction and fails the digit check.
  const std::size_t dot = s.find('.');
  std::string whole = s.substr(0, dot);
  const std::string fraction = dot == std::string::npos ? "" : s.substr(dot + 1);
  const auto digits = [](const std::string &d) { return d.find_first_not_of("0123456789") == std::string::npos; };
  if ((whole.empty() && fraction.empty()) || !digits(whole) || !digits(fraction))
    return std::nullopt;
  // For all zeros find_first_not_of gives npos, and min clamps it to the size, so "000" leaves
  // whole empty and value 0, which the range check then rejects.
  whole.erase(0, std::min(whole.find_first_not_of('0'), whole.size()));
  // More than five significant digits are rejected before std::stol, so "123456" gives nullopt and
  // stol never sees a long run of digits.
  if (whole.size() > 5)
    return std::nullopt;
  long value = whole.empty() ? 0 : std::stol(whole);
  // A half goes to the even neighbour (2.5 gives 2, 3.5 gives 4).
  if (!fraction.empty()) {
    // The fraction is above a half when its first digit is over 5, or when it is a 5 followed by
    // any non-zero digit ("2.51" gives 3).
    const bool above_half =
        fraction[0] > '5' || (fraction[0] == '5' && fraction.find_first_not_of('0', 1) != std::string::npos);
    const bool half = fraction[0] == '5' && !above_half;
    if (above_half || (half && value % 2 == 1))
      ++value;
  }
  // Rounding comes before the range check, so "0.6" gives "1", but "0.5" rounds to 0 and is
  // rejected.
  if (value < 1 || value > MAX_STATION)
    return std::nullopt;
  return std::to_string(value);
}

// Every widget is created with this as its parent, so Qt deletes them together with the window.
SettingsWindow::SettingsWindow(Launcher &launcher, ReceiptPrinter &printer, QWidget *parent)
    : QWidget(parent, Qt::Window),
      Frame1(new QGroupBox(QStringLiteral("Database Settings"), this)),
      txtServer(new QLineEdit(this)),
      txtUsername(new QLineEdit(this)),
      txtPassword(new QLineEdit(this)),
      txtDatabase(new QLineEdit(this)),
      txtStationID(new QLineEdit(this)),
      cmdTestConn(new QPushButton(QStringLiteral("Test Connection"), this)),
      lblStatus(new QLabel(QStringLiteral("Test Status"), this)),
      chkEscPos(new QCheckBox(QStringLiteral("Enable Esc/Pos receipt printing"), this)),
      lblPrinter(new QLabel(QStringLiteral("Printer"), this)),
      cmbPrinter(new QComboBox(this)),
      cmdTestPrint(new QPushButton(QStringLiteral("Test Print"), this)),
      cmdTestDrawer(new QPushButton(QStringLiteral("Test Drawer"), this)),
      cmdOK(new QPushButton(QStringLiteral("OK"), this)),
      cmdCancel(new QPushButton(QStringLiteral("Cancel"), this)),
      launcher_(launcher),
      printer_(printer)
{
  setObjectName(QStringLiteral("frmConfig"));
  setWindowTitle(QStringLiteral("Velmora Launcher Configuration"));
  // Each object name matches the member's name, so the widgets can be found by name, for example
  // with findChild.
  for (auto [w, name] : std::initializer_list<std::pair<QWidget *, const char *>>{{Frame1, "Frame1"},
                                                                                  {txtServer, "txtServer"},
                                                                                  {txtUsername, "txtUsername"},
                                                                                  {txtPassword, "txtPassword"},
                                                                                  {txtDatabase, "txtDatabase"},
                                                                                  {txtStationID, "txtStationID"},
                                                                                  {cmdTestConn, "cmdTestConn"},
                                                                                  {lblStatus, "lblStatus"},
                                                                                  {chkEscPos, "chkEscPos"},
                                                                                  {lblPrinter, "lblPrinter"},
                                                                                  {cmbPrinter, "cmbPrinter"},
                                                                                  {cmdTestPrint, "cmdTestPrint"},
                                                                                  {cmdTestDrawer, "cmdTestDrawer"},
                                                                                  {cmdOK, "cmdOK"},
                                                                                  {cmdCancel, "cmdCancel"}})
    w->setObjectName(QString::fromUtf8(name));
  txtPassword->setEchoMode(QLineEdit::Password);
  txtPassword->setStyleSheet(QStringLiteral("lineedit-password-character: 42"));  // "*"
  cmbPrinter->setEditable(true);
  // NoInsert keeps a typed network or device printer as edit text only; it is never added to the
  // list of queues.
  cmbPrinter->setInsertPolicy(QComboBox::NoInsert);
  cmbPrinter->setMinimumContentsLength(24);
  // The line edit exists because the combo box was just made editable; the check only guards the
  // call.
  if (cmbPrinter->lineEdit() != nullptr)
    cmbPrinter->lineEdit()->setPlaceholderText(QStringLiteral("queue, socket://host:9100 or /dev/usb/lp0"));
  lblPrinter->setBuddy(cmbPrinter);

  const auto line = [this] {
    auto *l = new QFrame(this);
    l->setFrameShape(QFrame::HLine);
    l->setFrameShadow(QFrame::Sunken);
    return l;
  };
  auto *form = new QFormLayout;
  form->addRow(QStringLiteral("Server"), txtServer);
  form->addRow(QStringLiteral("Username"), txtUsername);
  form->addRow(QStringLiteral("Password"), txtPassword);
  form->addRow(QStringLiteral("Database"), txtDatabase);
  form->addRow(QStringLiteral("Station ID"), txtStationID);
  auto *test = new QHBoxLayout;
  test->addWidget(cmdTestConn);
  test->addWidget(lblStatus, 1);
  auto *printerRow = new QHBoxLayout;
  printerRow->addWidget(lblPrinter);
  printerRow->addWidget(cmbPrinter, 1);
  auto *printerButtons = new QHBoxLayout;
  printerButtons->addStretch(1);
  printerButtons->addWidget(cmdTestPrint);
  printerButtons->addWidget(cmdTestDrawer);
  // Giving Frame1 to the layout's constructor installs the layout on the group box, and the nested
  // layouts added to it are owned by it.
  auto *frame = new QVBoxLayout(Frame1);
  frame->addLayout(form);
  frame->addWidget(line());
  frame->addLayout(test);
  frame->addWidget(line());
  frame->addWidget(chkEscPos);
  frame->addLayout(printerRow);
  frame->addLayout(printerButtons);
  auto *buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(cmdOK);
  buttons->addWidget(cmdCancel);
  auto *layout = new QVBoxLayout(this);
  layout->addWidget(Frame1);
  layout->addLayout(buttons);
  // As the default button, OK is pressed by Enter in any of the line edits.
  cmdOK->setDefault(true);

  connect(cmdTestConn, &QPushButton::clicked, this, &SettingsWindow::cmdTestConnClick);
  connect(cmdOK, &QPushButton::clicked, this, &SettingsWindow::cmdOKClick);
  connect(cmdCancel, &QPushButton::clicked, this, &SettingsWindow::cmdCancelClick);
  // clicked fires only on a user click, not on setChecked, which is why load() calls
  // chkEscPosClick() itself.
  connect(chkEscPos, &QCheckBox::clicked, this, &SettingsWindow::chkEscPosClick);
  connect(cmdTestPrint, &QPushButton::clicked, this, &SettingsWindow::cmdTestPrintClick);
  connect(cmdTestDrawer, &QPushButton::clicked, this, &SettingsWindow::cmdTestDrawerClick);
}

// May run each time the window is shown; it resets the fields, so earlier edits that were not
// saved are lost.
void SettingsWindow::load()
{
  tested_ = false;
  const LauncherSettings &s = launcher_.settings();
  txtServer->setText(QString::fromStdString(s.database.host));
  txtDatabase->setText(QString::fromStdString(s.database.name));
  txtUsername->setText(QString::fromStdString(s.database.user));
  txtPassword->setText(QString::fromStdString(s.database.password));
  txtStationID->setText(QString::fromStdString(s.stationid));
  lblStatus->setText(QStringLiteral("Test Status"));
  // Printing can be set up even without an installed queue: a network or
  // device printer is typed in.
  fillPrinters();
  chkEscPos->setChecked(s.printer.wanted());
  // Ticked on load, the box goes through chkEscPosClick(), so the OPOS conflict message can appear
  // when the window opens.
  if (s.printer.wanted())
    chkEscPosClick();
  else
    enablePrinter(false);
  // The queues as the scheduler lists them now, when it answers.
  runInBackground<std::vector<std::string>>(
      this, launcher_.options().printers, [this](std::vector<std::string> installed) {
        installed_ = std::move(installed);
        // The refill below resets the edit text, so anything the user typed while the listing ran
        // is put back unless it is now one of the listed queues.
        const QString typed = cmbPrinter->currentText();
        fillPrinters();
        if (!typed.isEmpty() && cmbPrinter->currentText() != typed && cmbPrinter->findText(typed) < 0)
          cmbPrinter->setEditText(typed);
      });
  // Only starts the test; the status label changes when the answer arrives.
  cmdTestConnClick();
}

void SettingsWindow::enablePrinter(bool on)
{
  for (QWidget *w : std::initializer_list<QWidget *>{lblPrinter, cmbPrinter, cmdTestPrint, cmdTestDrawer})
    w->setEnabled(on);
}

// Choice order: an exact, case-sensitive match of the saved printer among the listed queues; else
// the saved text, if it is set, not "none" and not read as a queue; else the first listed queue;
// else an empty box.
void SettingsWindow::fillPrinters()
{
  cmbPrinter->clear();
  for (const std::string &name : installed_)
    cmbPrinter->addItem(QString::fromStdString(name));
  const QString saved = QString::fromStdString(launcher_.settings().printer.printer);
  const int at = cmbPrinter->findText(saved, Qt::MatchExactly | Qt::MatchCaseSensitive);
  if (at >= 0)
    cmbPrinter->setCurrentIndex(at);
  else if (!saved.isEmpty() && saved != QStringLiteral("none") &&
           printerTarget(saved.toStdString()).value_or(PrinterTarget{}).kind != PrinterTarget::Kind::queue)
    cmbPrinter->setEditText(saved);  // a network or device printer, typed in before
  else if (cmbPrinter->count() > 0)
    cmbPrinter->setCurrentIndex(0);
}

void SettingsWindow::chkEscPosClick()
{
  if (!chkEscPos->isChecked())
    return enablePrinter(false);
  // An OPOS driver would compete for the printer; the box stays ticked.
  Supervisor &programs = launcher_.supervisor();
  // The search starts at entry 1, and break limits it to one message however many OPOS programs
  // there are.
  for (std::size_t i = 1; i < programs.size(); ++i) {
    const SupervisedProgram &p = programs.at(i);
    if (QString::fromStdString(p.row.executable).contains(QStringLiteral("opos"), Qt::CaseInsensitive) &&
        (p.running() || p.row.runonstart)) {
      launcher_.dialogs().message(QString::fromUtf8(OPOS_CONFLICT), LAUNCHER_TITLE, BoxIcon::critical);
      break;
    }
  }
  enablePrinter(true);
  fillPrinters();
}

void SettingsWindow::testConnection(std::function<void(bool)> then)
{
  DatabaseSettings d;
  d.host = txtServer->text().toStdString();
  d.name = txtDatabase->text().toStdString();
  d.user = txtUsername->text().toStdString();
  d.password = txtPassword->text().toStdString();
  // The number taken here is compared in both callbacks; a newer test or a close changes test_,
  // and then the older answer is dropped.
  const unsigned test = ++test_;
  testing_ = true;
  tested_ = false;
  auto *task = readSchemaVersion(d, this, [this, test, then](long long version) {
    if (test != test_)
      return;
    testing_ = false;
    // A database that answers but has a schema version below MIN_SCHEMA_VERSION counts as a failed
    // test.
    tested_ = version >= MIN_SCHEMA_VERSION;
    lblStatus->setText(tested_ ? QStringLiteral("Connection OK") : QStringLiteral("Old database"));
    if (then)
      then(tested_);
  });
  // On failure tested_ stays false, as set above, and then gets false.
  connect(task, &DatabaseTask::failed, this, [this, test, then](const DbError &e) {
    if (test != test_)
      return;
    testing_ = false;
    lblStatus->setText(connectionStatus(e));
    launcher_.log("settings: connection test failed: " + e.description);
    if (then)
      then(false);
  });
}

void SettingsWindow::cmdTestConnClick() { testConnection({}); }

void SettingsWindow::cmdOKClick()
{
  Dialogs &dialogs = launcher_.dialogs();
  // Checked before anything is written, so that shell.conf is never left
  // with a station id the launcher cannot use.
  const auto station = normaliseStationId(txtStationID->text().toStdString());
  if (!station) {
    dialogs.message(QStringLiteral("The station id provided is invalid. The station id needs to be a number."),
                    LAUNCHER_TITLE, BoxIcon::critical);
    return;
  }
  // OK stays disabled until the test answers, so a second click cannot start a second save
  // meanwhile.
  cmdOK->setEnabled(false);
  testConnection([this, station](bool good) {
    cmdOK->setEnabled(true);
    if (!good) {
      launcher_.dialogs().message(QStringLiteral("The current database connection settings are incorrect."),
                                  LAUNCHER_TITLE, BoxIcon::critical);
      return;
    }
    save(*station);
  });
}

void SettingsWindow::save(const std::string &station)
{
  // The administrative credentials are kept as they are.
  const std::string path = launcher_.shellConfPath();
  LauncherSettings saved;
  // With no file, or one that cannot be read, both admin values stay empty and are left out of the
  // new file; last_value takes the key's last occurrence.
  if (fileExists(path)) {
    if (const auto old = shellconf::read(path)) {
      saved.admin.user = shellconf::last_value(*old, "db_username_admin").value_or("");
      saved.admin.password = shellconf::last_value(*old, "db_password_admin").value_or("");
    }
  }
  saved.database.host = txtServer->text().toStdString();
  saved.database.name = txtDatabase->text().toStdString();
  saved.database.user = txtUsername->text().toStdString();
  saved.database.password = txtPassword->text().toStdString();
  const std::string printer = cmbPrinter->currentText().trimmed().toStdString();
  // "none" is written both when printing is off and when the printer box is empty.
  saved.printer.printer = chkEscPos->isChecked() && !printer.empty() ? printer : "none";
  saved.stationid = station;
  shellconf::Lines lines = {
      {"db_host", saved.database.host},       {"db_name", saved.database.name},
      {"db_username", saved.database.user},   {"db_password", saved.database.password},
      {"esc_printer", saved.printer.printer},
  };
  if (!station.empty()) {
    // The field shows the normalised id, for example "7" for "007".
    txtStationID->setText(QString::fromStdString(station));
    lines.push_back({"stationid", station});
  }
  lines.push_back({"launcher", launcher_.options().exe_name});
  if (!saved.admin.password.empty())
    lines.push_back({"db_password_admin", saved.admin.password});
  if (!saved.admin.user.empty())
    lines.push_back({"db_username_admin", saved.admin.user});
  // write() returns an error text on failure; the window then stays open and the launcher is not
  // told of a save.
  if (const auto failure = shellconf::write(path, lines)) {
    launcher_.log("cannot write " + path + ": " + *failure);
    launcher_.dialogs().message(QStringLiteral("You do not have sufficient rights to modify these settings."));
    return;
  }
  closing_by_button_ = true;
  hide();
  closing_by_button_ = false;
  launcher_.settingsSaved(saved);
}

void SettingsWindow::cmdCancelClick()
{
  // close() calls closeEvent() before returning, and the flag makes it skip settingsClosed(), so
  // Cancel reports only settingsCancelled().
  closing_by_button_ = true;
  close();
  closing_by_button_ = false;
  launcher_.settingsCancelled();
}

void SettingsWindow::closeEvent(QCloseEvent *event)
{
  event->accept();
  // Pending test callbacks now see a different test_ and return without touching the window.
  ++test_;  // a test under way no longer matters
  testing_ = false;
  if (!closing_by_button_)
    launcher_.settingsClosed();
}

// Prints to the printer currently in the box, even if it has not been saved.
void SettingsWindow::cmdTestPrintClick() { printer_.testPrint(cmbPrinter->currentText().trimmed().toStdString()); }

void SettingsWindow::cmdTestDrawerClick() { printer_.testDrawer(cmbPrinter->currentText().trimmed().toStdString()); }
