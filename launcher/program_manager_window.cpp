#include "program_manager_window.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QScrollBar>
#include <QVBoxLayout>

#include "settings.h"
#include "database.h"
#include "launcher.h"

ProgramManagerWindow::ProgramManagerWindow(Launcher &launcher, QWidget *parent)
    : QWidget(parent, Qt::Window),
      cmdAdd(new QPushButton(QStringLiteral("Add"), this)),
      lstPrograms(new QListWidget(this)),
      cmdRun(new QPushButton(QStringLiteral("Run"), this)),
      cmdStop(new QPushButton(QStringLiteral("Stop"), this)),
      txtPName(new QLineEdit(this)),
      txtPPath(new QLineEdit(this)),
      txtArgs(new QLineEdit(this)),
      txtWorking(new QLineEdit(this)),
      chkROS(new QCheckBox(QStringLiteral("Run on Startup"), this)),
      chkROF(new QCheckBox(QStringLiteral("Restart on Failure"), this)),
      cmdClose(new QPushButton(QStringLiteral("Close"), this)),
      txtOutput(new QPlainTextEdit(this)),
      launcher_(launcher)
{
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(QStringLiteral("Velmora Launcher"));
  for (auto [w, name] : std::initializer_list<std::pair<QWidget *, const char *>>{{cmdAdd, "cmdAdd"},
                                                                                  {lstPrograms, "lstPrograms"},
                                                                                  {cmdRun, "cmdRun"},
                                                                                  {cmdStop, "cmdStop"},
                                                                                  {txtPName, "txtPName"},
                                                                                  {txtPPath, "txtPPath"},
                                                                                  {txtArgs, "txtArgs"},
                                                                                  {txtWorking, "txtWorking"},
                                                                                  {chkROS, "chkROS"},
                                                                                  {chkROF, "chkROF"},
                                                                                  {cmdClose, "cmdClose"},
                                                                                  {txtOutput, "txtOutput"}})
    w->setObjectName(QString::fromUtf8(name));

  auto *left = new QVBoxLayout;
  left->addWidget(cmdAdd);
  left->addWidget(lstPrograms, 1);
  auto *runStop = new QHBoxLayout;
  runStop->addWidget(cmdRun);
  runStop->addWidget(cmdStop);
  left->addLayout(runStop);
  for (auto [label, field] : std::initializer_list<std::pair<const char *, QLineEdit *>>{
           {"Title", txtPName}, {"File Name", txtPPath}, {"Arguments", txtArgs}}) {
    auto *l = new QLabel(QString::fromUtf8(label), this);
    l->setBuddy(field);
    left->addWidget(l);
    left->addWidget(field);
  }
  left->addWidget(chkROS);
  left->addWidget(chkROF);
  left->addWidget(cmdClose);
  // The working folder is kept with the program but not offered for editing.
  txtWorking->hide();
  auto *leftColumn = new QWidget(this);
  leftColumn->setLayout(left);
  leftColumn->setFixedWidth(170);
  txtOutput->setReadOnly(true);
  txtOutput->setLineWrapMode(QPlainTextEdit::NoWrap);
  txtOutput->setMinimumSize(585, 417);
  auto *layout = new QHBoxLayout(this);
  layout->addWidget(leftColumn);
  layout->addWidget(txtOutput, 1);

  // Only what a person types or clicks is written: filling the fields for
  // another selection writes nothing (the front-end slot holds the run
  // file's name, not its row's, and the sidecar's holds none at all).
  connect(txtPName, &QLineEdit::textEdited, this, [this](const QString &text) {
    edit([&](ManagedProgram &p) { p.name = text.toStdString(); });
    if (QListWidgetItem *item = lstPrograms->currentItem())
      item->setText(text);
  });
  connect(txtPPath, &QLineEdit::textEdited, this,
          [this](const QString &text) { edit([&](ManagedProgram &p) { p.executable = text.toStdString(); }); });
  connect(txtWorking, &QLineEdit::textEdited, this,
          [this](const QString &text) { edit([&](ManagedProgram &p) { p.path = addSlash(text.toStdString()); }); });
  connect(txtArgs, &QLineEdit::textEdited, this,
          [this](const QString &text) { edit([&](ManagedProgram &p) { p.arguments = text.toStdString(); }); });
  connect(chkROS, &QCheckBox::clicked, this, [this](bool on) { edit([&](ManagedProgram &p) { p.runonstart = on; }); });
  connect(chkROF, &QCheckBox::clicked, this,
          [this](bool on) { edit([&](ManagedProgram &p) { p.restartonfailure = on; }); });
  // The newest output in view.
  connect(txtOutput, &QPlainTextEdit::textChanged, this, [this] {
    txtOutput->moveCursor(QTextCursor::End);
    txtOutput->verticalScrollBar()->setValue(txtOutput->verticalScrollBar()->maximum());
  });
  connect(lstPrograms, &QListWidget::currentRowChanged, this, [this] { refreshPrograms(); });

  connect(cmdRun, &QPushButton::clicked, this, [this] {
    const int i = lstPrograms->currentRow();
    ManagedProgram *p = selected();
    if (p == nullptr)
      return;
    launcher_.runProgram(static_cast<std::size_t>(i));
    p->restart_count = 0;
    if (p->running()) {
      cmdRun->setEnabled(false);
      cmdStop->setEnabled(true);
    }
  });
  connect(cmdStop, &QPushButton::clicked, this, [this] {
    ManagedProgram *p = selected();
    if (p == nullptr || !p->process)
      return;
    p->process->killProcess(launcher_.options().kill_grace_ms);
    launcher_.log("stopped by hand: " + p->name + " (" + p->executable + ")");
    if (!p->running()) {
      cmdRun->setEnabled(true);
      cmdStop->setEnabled(false);
    }
  });
  connect(cmdAdd, &QPushButton::clicked, this, &ProgramManagerWindow::addtodb);
  connect(cmdClose, &QPushButton::clicked, this, &QWidget::hide);

  form_reload();
}

ManagedProgram *ProgramManagerWindow::selected()
{
  const int i = lstPrograms->currentRow();
  auto &programs = launcher_.programs();
  if (i < 0 || static_cast<std::size_t>(i) >= programs.size())
    return nullptr;
  return &programs[static_cast<std::size_t>(i)];
}

template <typename Change>
void ProgramManagerWindow::edit(Change change)
{
  ManagedProgram *p = selected();
  if (p == nullptr)
    return;
  change(*p);
  savetodb(lstPrograms->currentRow());
}

void ProgramManagerWindow::form_reload()
{
  const QSignalBlocker quiet(lstPrograms);
  lstPrograms->clear();
  for (const ManagedProgram &p : launcher_.programs())
    if (p.id != -1)
      lstPrograms->addItem(QString::fromStdString(p.name));
  if (lstPrograms->count() > 0)
    lstPrograms->setCurrentRow(0);
  refreshPrograms();
}

void ProgramManagerWindow::refreshPrograms()
{
  const ManagedProgram *p = selected();
  if (p == nullptr) {
    for (QWidget *w : std::initializer_list<QWidget *>{cmdRun, cmdStop, txtPName, txtPPath, txtArgs, chkROS, chkROF})
      w->setEnabled(false);
    return;
  }
  for (QWidget *w : std::initializer_list<QWidget *>{txtPName, txtPPath, txtArgs, chkROS, chkROF})
    w->setEnabled(true);
  txtPName->setText(QString::fromStdString(p->name));
  txtPPath->setText(QString::fromStdString(p->executable));
  txtPPath->setReadOnly(lstPrograms->currentRow() == 0);  // the run file, or nothing
  txtWorking->setText(QString::fromStdString(p->path));
  txtArgs->setText(QString::fromStdString(p->arguments));
  chkROS->setChecked(p->runonstart);
  chkROF->setChecked(p->restartonfailure);
  // The front end, once running, is the user's to end, not this window's.
  const bool running = p->running();
  const bool frontEnd = lstPrograms->currentRow() == 0;
  cmdRun->setEnabled(!running);
  cmdRun->setVisible(!(running && frontEnd));
  cmdStop->setEnabled(running && !frontEnd);
  cmdStop->setVisible(!(running && frontEnd));
  txtOutput->setPlainText(p->process ? p->process->outText : QString());
  chkROF->setText(QStringLiteral("Restart on Failure:") + QString::number(p->restart_count));
}

void ProgramManagerWindow::savetodb(int procind)
{
  auto &programs = launcher_.programs();
  if (procind < 0 || static_cast<std::size_t>(procind) >= programs.size())
    return;
  const ManagedProgram &p = programs[static_cast<std::size_t>(procind)];
  // The front-end slot's executable is the launcher's own choice (the run
  // file; nothing in the sidecar), not its row's: the row keeps its own.
  const quilldb::Value executable = procind == 0 ? std::nullopt : quilldb::Value(p.executable);
  Database db(launcher_.config());
  const DbResult r = db.exec(
      "UPDATE managedprogram SET name = $1, executable = COALESCE($2, executable), path = $3, "
      "arguments = $4, runonstart = $5, restartonfailure = $6 WHERE id = $7",
      {p.name, executable, p.path, p.arguments, p.runonstart ? "true" : "false", p.restartonfailure ? "true" : "false",
       std::to_string(p.id)});
  // The change stays in the list; the next edit writes every field again.
  if (r.error)
    launcher_.log("cannot save program " + std::to_string(p.id) + ": " + r.error->description);
}

void ProgramManagerWindow::addtodb()
{
  Database db(launcher_.config());
  const DbResult id = db.exec("SELECT nextval('managedprogram_id_seq') AS id");
  if (id.error)
    return launcher_.log("cannot add a program: " + id.error->description);
  const std::string stationid = launcher_.config().stationid;
  const DbResult added = db.exec(
      "INSERT INTO managedprogram (id, name, executable, path, arguments, machineid) "
      "VALUES ($1, 'New Program', '', '', '', $2)",
      {id.text(0, "id"), stationid});
  if (added.error)
    return launcher_.log("cannot add a program: " + added.error->description);
  ManagedProgram &p = launcher_.programs().emplace_back();
  p.id = std::atoi(id.text(0, "id").c_str());
  p.name = "New Program";
  // An empty path means the launcher's folder, as when the list is loaded.
  p.path = launcher_.options().app_path;
  p.runonstart = true;
  p.restartonfailure = true;
  form_reload();
}

std::string ProgramManagerWindow::escString(const std::string &instring) { return escSql(instring); }

void ProgramManagerWindow::programOutput(int index)
{
  if (index != lstPrograms->currentRow())
    return;
  if (const ManagedProgram *p = selected(); p != nullptr && p->process)
    txtOutput->setPlainText(p->process->outText);
}

void ProgramManagerWindow::programEnded(int /*index*/) { refreshPrograms(); }
