// The program manager window (object name "Form1"): the window that edits the
// station's program list. The programs in a list, the selected one's title,
// file, arguments and flags (each edit written to its row of managedprogram
// at once), Run and Stop by hand, Add, and the program's captured output. A
// program that keeps failing is shown in red in the list, with the reason as
// its tool tip. It works on the launcher's own program list: the list box's
// row is the list's index. Close hides it.
#pragma once

#include <QCheckBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QWidget>

#include <string>

class Launcher;
class SupervisedProgram;

class ProgramManagerWindow : public QWidget {
  Q_OBJECT

 public:
  explicit ProgramManagerWindow(Launcher &launcher, QWidget *parent = nullptr);

  // The list anew from the program list, the first entry selected.
  void form_reload();
  // The fields, the buttons and the output of the selected program.
  void refreshPrograms();

  // The launcher's news about program i: new output, a change of its state.
  void programOutput(int index);
  void programChanged(int index);
  // The failing marks of the list.
  void showFailing();

  QPushButton *cmdAdd;
  QListWidget *lstPrograms;
  QPushButton *cmdRun;
  QPushButton *cmdStop;
  QLineEdit *txtPName;    // name
  QLineEdit *txtPPath;    // executable
  QLineEdit *txtArgs;     // arguments
  QLineEdit *txtWorking;  // path; never shown
  QCheckBox *chkROS;      // runonstart
  QCheckBox *chkROF;      // restartonfailure
  QPushButton *cmdClose;
  QPlainTextEdit *txtOutput;

 private:
  // The selected program, or nullptr (nothing selected, or a list that no
  // longer matches the launcher's).
  SupervisedProgram *selected();
  // Changes the selected program with `change`, then writes it.
  template <typename Change>
  void edit(Change change);

  Launcher &launcher_;
};
