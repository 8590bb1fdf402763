#include "settings_window.h"

#include <QCloseEvent>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "quilldb/shellconf.h"
#include "settings.h"
#include "receipt_printer.h"
#include "launcher.h"
#include "supervisor.h"

QString connectionStatus(const DbError &error)
{
  // A user who may not read the schema version is the wrong user for the
  // launcher, whatever the schema.
  if (error.sqlstate == "28P01" || error.sqlstate == "28000" || error.sqlstate == "42501")
    return QStringLiteral("Bad user/pass");
  if (error.stage == DbError::Stage::connect && error.sqlstate.empty())
    return QStringLiteral("No connection");
  if (error.stage == DbError::Stage::query && error.sqlstate.rfind("42", 0) == 0)
    return QStringLiteral("Old database");
  return QStringLiteral("Connection error");
}

std::optional<std::string> normaliseStationId(const std::string &text)
{
  const std::size_t b = text.find_first_not_of(" \t");
  if (b == std::string::npos)
    return std::string();
  std::string s = text.substr(b, text.find_last_not_of(" \t") - b + 1);
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.erase(0, 1);
  }
  const std::size_t dot = s.find('.');
  std::string whole = s.substr(0, dot);
  const std::string fraction = dot == std::string::npos ? "" : s.substr(dot + 1);
  const auto digits = [](const std::string &d) { return d.find_first_not_of("0123456789") == std::string::npos; };
  if ((whole.empty() && fraction.empty()) || !digits(whole) || !digits(fraction))
    return std::nullopt;
  whole.erase(0, std::min(whole.find_first_not_of('0'), whole.size()));
  if (whole.size() > 5)
    return std::nullopt;
  long value = whole.empty() ? 0 : std::stol(whole);
  // A half goes to the even neighbour (2.5 gives 2, 3.5 gives 4).
  if (!fraction.empty()) {
    const bool above_half =
        fraction[0] > '5' || (fraction[0] == '5' && fraction.find_first_not_of('0', 1) != std::string::npos);
    const bool half = fraction[0] == '5' && !above_half;
    if (above_half || (half && value % 2 == 1))
      ++value;
  }
  if (negative)
    value = -value;
  if (value < -32768 || value > 32767)
    return std::nullopt;
  return std::to_string(value);
}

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
  cmbPrinter->setInsertPolicy(QComboBox::NoInsert);
  cmbPrinter->setMinimumContentsLength(24);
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
  cmdOK->setDefault(true);

  connect(cmdTestConn, &QPushButton::clicked, this, &SettingsWindow::cmdTestConnClick);
  connect(cmdOK, &QPushButton::clicked, this, &SettingsWindow::cmdOKClick);
  connect(cmdCancel, &QPushButton::clicked, this, &SettingsWindow::cmdCancelClick);
  connect(chkEscPos, &QCheckBox::clicked, this, &SettingsWindow::chkEscPosClick);
  connect(cmdTestPrint, &QPushButton::clicked, this, &SettingsWindow::cmdTestPrintClick);
  connect(cmdTestDrawer, &QPushButton::clicked, this, &SettingsWindow::cmdTestDrawerClick);
}

void SettingsWindow::load()
{
  tested_ = false;
  const LauncherConfig &c = launcher_.config();
  txtServer->setText(QString::fromStdString(c.db_host));
  txtDatabase->setText(QString::fromStdString(c.db_name));
  txtUsername->setText(QString::fromStdString(c.db_username));
  txtPassword->setText(QString::fromStdString(c.db_password));
  txtStationID->setText(QString::fromStdString(c.stationid));
  lblStatus->setText(QStringLiteral("Test Status"));
  // Printing can be set up even without an installed queue: a network or
  // device printer is typed in.
  fillPrinters();
  const bool configured = !c.esc_printer.empty() && c.esc_printer != "none";
  chkEscPos->setChecked(configured);
  if (configured)
    chkEscPosClick();
  else
    enablePrinter(false);
  cmdTestConnClick();
}

void SettingsWindow::enablePrinter(bool on)
{
  for (QWidget *w : std::initializer_list<QWidget *>{lblPrinter, cmbPrinter, cmdTestPrint, cmdTestDrawer})
    w->setEnabled(on);
}

void SettingsWindow::fillPrinters()
{
  cmbPrinter->clear();
  for (const std::string &name : launcher_.options().printers())
    cmbPrinter->addItem(QString::fromStdString(name));
  const QString saved = QString::fromStdString(launcher_.config().esc_printer);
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
  if (oposActive(launcher_.programs(), true))
    launcher_.dialogs().message(QString::fromUtf8(OPOS_CONFLICT), LAUNCHER_TITLE, BoxIcon::critical);
  enablePrinter(true);
  fillPrinters();
}

void SettingsWindow::cmdTestConnClick()
{
  LauncherConfig c;
  c.db_host = txtServer->text().toStdString();
  c.db_name = txtDatabase->text().toStdString();
  c.db_username = txtUsername->text().toStdString();
  c.db_password = txtPassword->text().toStdString();
  const SchemaVersion schema = readSchemaVersion(c);
  if (schema.error) {
    tested_ = false;
    lblStatus->setText(connectionStatus(*schema.error));
    launcher_.log("settings: connection test failed: " + schema.error->description);
    return;
  }
  tested_ = schema.version >= MIN_SCHEMA_VERSION;
  lblStatus->setText(tested_ ? QStringLiteral("Connection OK") : QStringLiteral("Old database"));
}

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
  cmdTestConnClick();
  if (!tested_) {
    dialogs.message(QStringLiteral("The current database connection settings are incorrect."), LAUNCHER_TITLE,
                    BoxIcon::critical);
    return;
  }
  // The administrative credentials are kept as they are.
  const std::string path = launcher_.shellConfPath();
  std::string user_admin, password_admin;
  if (fileExists(path)) {
    if (const auto old = shellconf::read(path)) {
      user_admin = shellconf::last_value(*old, "db_username_admin").value_or("");
      password_admin = shellconf::last_value(*old, "db_password_admin").value_or("");
    }
  }
  const std::string printer = cmbPrinter->currentText().trimmed().toStdString();
  shellconf::Lines lines = {
      {"db_host", txtServer->text().toStdString()},
      {"db_name", txtDatabase->text().toStdString()},
      {"db_username", txtUsername->text().toStdString()},
      {"db_password", txtPassword->text().toStdString()},
      {"esc_printer", chkEscPos->isChecked() && !printer.empty() ? printer : "none"},
  };
  if (!station->empty()) {
    txtStationID->setText(QString::fromStdString(*station));
    lines.push_back({"stationid", *station});
  }
  lines.push_back({"launcher", launcher_.options().exe_name});
  if (!password_admin.empty())
    lines.push_back({"db_password_admin", password_admin});
  if (!user_admin.empty())
    lines.push_back({"db_username_admin", user_admin});
  if (const auto failure = shellconf::write(path, lines)) {
    launcher_.log("cannot write " + path + ": " + *failure);
    dialogs.message(QStringLiteral("You do not have sufficient rights to modify these settings."));
    return;
  }
  hide();
  if (launcher_.running())
    dialogs.message(QStringLiteral("Restart required for changes to take effect."));
  else
    launcher_.launcherMain();
}

void SettingsWindow::cmdCancelClick()
{
  if (!launcher_.running())
    launcher_.launcherMain();
  close();
}

void SettingsWindow::closeEvent(QCloseEvent *event)
{
  event->accept();
  // Opened by start-up, nothing else keeps the launcher: it ends.
  if (!launcher_.running() && !launcher_.hasEnded())
    launcher_.requestStop();
}

void SettingsWindow::cmdTestPrintClick() { printer_.testPrint(cmbPrinter->currentText().trimmed().toStdString()); }

void SettingsWindow::cmdTestDrawerClick() { printer_.testDrawer(cmbPrinter->currentText().trimmed().toStdString()); }
