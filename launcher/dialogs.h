// The launcher's messages and questions. None of them waits: a box is shown
// on top of every other window and the launcher goes on (its supervision,
// its receipts, a stop signal); a question's answer arrives later, from the
// event loop, when the user has chosen. Without a display the text goes to
// standard error and a question takes its default answer, also from the
// event loop.
//
//   dialogs.message("Could not connect to the printer.", LAUNCHER_TITLE, BoxIcon::critical);
//   dialogs.ask("Do you want to keep all supporting programs open?", this,
//               [this](bool yes) { yes ? keepOpen() : stop(); });
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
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
  // Boxes still open go with it.
  ~Dialogs() override;

  bool gui() const { return gui_; }

  // Shows a message with an OK button. The same message already open on
  // screen is not shown a second time.
  void message(const QString &text, const QString &title = LAUNCHER_TITLE, BoxIcon icon = BoxIcon::information);

  // Asks a Yes/No question. `answered` gets true for Yes once the user has
  // chosen, unless the question was dismissed (a stop) or `context` is gone
  // by then. `defaultYes` chooses the button Enter presses and the answer
  // without a display.
  void ask(const QString &text, QObject *context, std::function<void(bool)> answered, bool defaultYes = true,
           const QString &title = LAUNCHER_TITLE);

  // Asks for a line of text; `answered` gets it ("" when cancelled).
  void input(const QString &prompt, QObject *context, std::function<void(const QString &)> answered,
             const QString &title = LAUNCHER_TITLE);

  // A stop: every open box is closed and its question goes unanswered; boxes
  // asked for afterwards are not shown.
  void dismissAll();

  // How many boxes are open now.
  int open() const;

 signals:
  // Every message, question and prompt, shown or not (for the log).
  void said(const QString &title, const QString &text);
  // A box is on screen, waiting for its answer.
  void shown(QDialog *box);

 private:
  void show(QDialog *box);

  bool gui_;
  bool dismissed_ = false;
  QList<QPointer<QDialog>> open_;
};
