// The launcher's message boxes: modal for the whole launcher and kept above
// every other window, so that a question is never hidden behind the front
// end. Without a display the text goes to standard error and a question takes
// its default answer.
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <string>

class QDialog;

// The launcher's own title, and the one of a failure: the title followed by
// " - " and the failure's description.
inline constexpr const char *LAUNCHER_TITLE = "Velmora Launcher";
QString failureTitle(const std::string &description);

enum class BoxIcon { information, exclamation, critical, question };

class Dialogs : public QObject {
  Q_OBJECT

 public:
  explicit Dialogs(bool gui, QObject *parent = nullptr);

  bool gui() const { return gui_; }

  // Shows a message with an OK button and waits for it.
  void message(const QString &text, const QString &title = LAUNCHER_TITLE, BoxIcon icon = BoxIcon::information);

  // Asks a Yes/No question and waits; true for Yes. `defaultYes` chooses the
  // button that Enter presses (and the answer without a display).
  bool ask(const QString &text, const QString &title = LAUNCHER_TITLE, bool defaultYes = true,
           BoxIcon icon = BoxIcon::question);

  // Asks for a line of text; "" when cancelled.
  QString input(const QString &prompt, const QString &title = LAUNCHER_TITLE);

  // Closes every open box as if its default were taken, so that a stop
  // request is not held up by a question nobody answers. Boxes asked for
  // afterwards are not shown (their default is taken at once).
  void closeAll();

  // How many boxes are open now.
  int open() const { return static_cast<int>(open_.size()); }

 signals:
  // Every message, question and prompt, shown or not (for the log).
  void said(const QString &title, const QString &text);
  // A box is about to wait for its answer.
  void shown(QDialog *box);

 private:
  int run(QDialog &box);

  bool gui_;
  bool closing_ = false;
  QList<QPointer<QDialog>> open_;
};
