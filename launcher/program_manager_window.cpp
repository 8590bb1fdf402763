/*
 * Shows a window that lists the launcher's supervised programs. It has fields for the selected
 * program's title, executable, arguments and flags, Run/Stop/Add buttons, and the program's
 * captured output. List row i stands for supervisor entry i: selected() maps the current row to
 * that entry, and edit() applies a change to its row and has the launcher save it. form_reload
 * rebuilds the list from the supervisor, and refreshPrograms refills the fields and button states
 * from the selected entry. programOutput and programChanged take an index and redraw only for the
 * selected row; programChanged reloads everything when the list length no longer matches the
 * supervisor.
 */
#include "program_manager_window.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QScrollBar>
#include <QVBoxLayout>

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
  // Each widget's objectName is its member's name, so findChild can look it up by that name.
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
  // The left column is fixed at 170 pixels; the output takes all remaining width through its
  // stretch of 1.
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
    // The list item is retitled in place, so the list follows the typed name without a reload.
    edit([&](ProgramRow &p) { p.name = text.toStdString(); });
    if (QListWidgetItem *item = lstPrograms->currentItem())
      item->setText(text);
  });
  connect(txtPPath, &QLineEdit::textEdited, this,
          [this](const QString &text) { edit([&](ProgramRow &p) { p.executable = text.toStdString(); }); });
  connect(txtWorking, &QLineEdit::textEdited, this,
          [this](const QString &text) { edit([&](ProgramRow &p) { p.path = addSlash(text.toStdString()); }); });
  connect(txtArgs, &QLineEdit::textEdited, this,
          [this](const QString &text) { edit([&](ProgramRow &p) { p.arguments = text.toStdString(); }); });
  // The code listens to clicked rather than toggled, so setChecked in refreshPrograms never
  // triggers a save.
  connect(chkROS, &QCheckBox::clicked, this, [this](bool on) { edit([&](ProgramRow &p) { p.runonstart = on; }); });
  connect(chkROF, &QCheckBox::clicked, this,
          [this](bool on) { edit([&](ProgramRow &p) { p.restartonfailure = on; }); });
  // The newest output in view.
  connect(txtOutput, &QPlainTextEdit::textChanged, this, [this] {
    // setPlainText replaces the whole text, so the cursor and scroll bar are moved to the end
    // after every change to keep the last line in view.
    txtOutput->moveCursor(QTextCursor::End);
    txtOutput->verticalScrollBar()->setValue(txtOutput->verticalScrollBar()->maximum());
  });
  // form_reload blocks this signal while it rebuilds the list, then refreshes once itself.
  connect(lstPrograms, &QListWidget::currentRowChanged, this, [this] { refreshPrograms(); });

  // Run and Stop act at once; the buttons follow the program's state as it
  // comes (started, failed to start, stopped).
  connect(cmdRun, &QPushButton::clicked, this, [this] {
    if (selected() == nullptr)
      return;
    // Disabled before the call so that a second click cannot start the program twice;
    // refreshPrograms then sets the button again from running and stopping.
    cmdRun->setEnabled(false);
    launcher_.runProgram(static_cast<std::size_t>(lstPrograms->currentRow()));
    refreshPrograms();
  });
  connect(cmdStop, &QPushButton::clicked, this, [this] {
    if (selected() == nullptr)
      return;
    // Stop stays disabled until the fields are next refilled from the program's state.
    cmdStop->setEnabled(false);
    launcher_.stopProgram(static_cast<std::size_t>(lstPrograms->currentRow()));
  });
  connect(cmdAdd, &QPushButton::clicked, this, [this] {
    cmdAdd->setEnabled(false);
    // Add stays disabled until the launcher calls back. The list is then rebuilt whatever the
    // outcome, so a new program shows up.
    launcher_.addProgram([this](bool) {
      cmdAdd->setEnabled(true);
      form_reload();
    });
  });
  // Close only hides the window; widgets and selection survive for the next show.
  connect(cmdClose, &QPushButton::clicked, this, &QWidget::hide);

  form_reload();
}

SupervisedProgram *ProgramManagerWindow::selected()
{
  const int i = lstPrograms->currentRow();
  Supervisor &programs = launcher_.supervisor();
  // No selection (-1) or a row past the supervisor's end gives nullptr, which disables the
  // controls and makes edit() do nothing.
  if (i < 0 || static_cast<std::size_t>(i) >= programs.size())
    return nullptr;
  return &programs.at(static_cast<std::size_t>(i));
}

template <typename Change>
void ProgramManagerWindow::edit(Change change)
{
  SupervisedProgram *p = selected();
  if (p == nullptr)
    return;
  change(p->row);
  // Every change is saved at once, for example on each keystroke in Title.
  launcher_.saveProgram(static_cast<std::size_t>(lstPrograms->currentRow()));
}

void ProgramManagerWindow::form_reload()
{
  // QSignalBlocker keeps clear, addItem and setCurrentRow from firing currentRowChanged over and
  // over.
  const QSignalBlocker quiet(lstPrograms);
  lstPrograms->clear();
  Supervisor &programs = launcher_.supervisor();
  for (std::size_t i = 0; i < programs.size(); ++i)
    if (programs.at(i).row.id != -1)
      lstPrograms->addItem(QString::fromStdString(programs.at(i).row.name));
  showFailing();
  if (lstPrograms->count() > 0)
    lstPrograms->setCurrentRow(0);
  refreshPrograms();
}

void ProgramManagerWindow::showFailing()
{
  Supervisor &programs = launcher_.supervisor();
  // The loop is bounded by both counts, so neither the list nor the supervisor is read past its
  // end.
  for (int i = 0; i < lstPrograms->count() && static_cast<std::size_t>(i) < programs.size(); ++i) {
    QListWidgetItem *item = lstPrograms->item(i);
    const SupervisedProgram &p = programs.at(static_cast<std::size_t>(i));
    item->setForeground(p.failing ? QBrush(Qt::red) : QBrush());
    item->setToolTip(p.failing ? QStringLiteral("Failing: started %1 times within %2 minutes")
                                     .arg(FAILING_STARTS)
                                     .arg(FAILING_WINDOW.count())
                               : QString());
  }
}

void ProgramManagerWindow::refreshPrograms()
{
  const SupervisedProgram *p = selected();
  if (p == nullptr) {
    // With no selection, every control is disabled; the fields keep their previous text.
    for (QWidget *w : std::initializer_list<QWidget *>{cmdRun, cmdStop, txtPName, txtPPath, txtArgs, chkROS, chkROF})
      w->setEnabled(false);
    return;
  }
  for (QWidget *w : std::initializer_list<QWidget *>{txtPName, txtPPath, txtArgs, chkROS, chkROF})
    w->setEnabled(true);
  txtPName->setText(QString::fromStdString(p->row.name));
  txtPPath->setText(QString::fromStdString(p->row.executable));
  txtPPath->setReadOnly(lstPrograms->currentRow() == 0);  // the run file, or nothing
  txtWorking->setText(QString::fromStdString(p->row.path));
  txtArgs->setText(QString::fromStdString(p->row.arguments));
  chkROS->setChecked(p->row.runonstart);
  chkROF->setChecked(p->row.restartonfailure);
  // The front end, once running, is the user's to end, not this window's.
  const bool running = p->running();
  const bool frontEnd = lstPrograms->currentRow() == 0;
  // Run is offered only when the program is neither running nor stopping.
  cmdRun->setEnabled(!running && !p->stopping());
  // A running front end hides both buttons. A stopped front end shows Run enabled and Stop
  // disabled, and any other running program shows Run disabled and Stop enabled.
  cmdRun->setVisible(!(running && frontEnd));
  cmdStop->setEnabled(running && !frontEnd);
  cmdStop->setVisible(!(running && frontEnd));
  txtOutput->setPlainText(p->output());
  // For example, with restart_count 2 the box reads "Restart on Failure:2".
  chkROF->setText(QStringLiteral("Restart on Failure:") + QString::number(p->restart_count));
}

void ProgramManagerWindow::programOutput(int index)
{
  // Output from programs other than the selected one is ignored here.
  if (index != lstPrograms->currentRow())
    return;
  if (const SupervisedProgram *p = selected())
    txtOutput->setPlainText(p->output());
}

void ProgramManagerWindow::programChanged(int index)
{
  // A list loaded anew since (start-up ran again) is shown anew.
  if (lstPrograms->count() != static_cast<int>(launcher_.supervisor().size()))
    return form_reload();
  // A change to any other program leaves the fields alone.
  if (index == lstPrograms->currentRow())
    refreshPrograms();
}
