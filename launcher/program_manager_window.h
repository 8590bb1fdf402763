// The program manager window: the station's programs in a list, the selected
// one's title, file, arguments and flags (each edit written to its row of
// managedprogram at once), Run and Stop by hand, Add, and the program's
// captured output. It works on the launcher's own program list: the list
// box's row is the list's index. Close hides it.
#pragma once

#include <QCheckBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QWidget>

#include <string>

class Launcher;
struct ManagedProgram;

class ProgramManagerWindow : public QWidget {
  Q_OBJECT

 public:
  explicit ProgramManagerWindow(Launcher &launcher, QWidget *parent = nullptr);

  // The list anew from the program list, the first entry selected.
  void form_reload();
  // The fields, the buttons and the output of the selected program.
  void refreshPrograms();
  // Writes program `procind` to its row (every field, as parameters; the
  // front-end slot's executable stays the row's own).
  void savetodb(int procind);
  // A new program row for this station, "New Program", last in the list.
  void addtodb();
  // Backslashes and single quotes doubled: the body of an e'...' literal.
  // The window's own statements send their values as parameters instead.
  static std::string escString(const std::string &instring);

  // The launcher's news about program i: new output, its end.
  void programOutput(int index);
  void programEnded(int index);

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
  ManagedProgram *selected();
  // Changes the selected program with `change`, then writes it.
  template <typename Change>
  void edit(Change change);

  Launcher &launcher_;
};
