/*
 * Shows non-modal, always-on-top boxes for messages, questions and text prompts, or writes them to
 * standard error when there is no display. Every box goes through show(), which keeps guarded
 * pointers to the open boxes. A box deletes itself when closed, so its pointer goes null. Answers
 * reach callers through finished signals bound to a context object, so no answer arrives once that
 * context is gone. dismissAll() sets a flag that later calls and pending answers all check.
 */
#include "dialogs.h"

#include <QInputDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <cstdio>

namespace {

// Information is both its own case and the fallback for any other value, so the switch needs no
// default.
QMessageBox::Icon qt_icon(BoxIcon icon)
{
  switch (icon) {
    case BoxIcon::exclamation:
      return QMessageBox::Warning;
    case BoxIcon::critical:
      return QMessageBox::Critical;
    case BoxIcon::question:
      return QMessageBox::Question;
    case BoxIcon::information:
      break;
  }
  return QMessageBox::Information;
}

// The answer tag goes straight after the text: title T, text Q and " [No]" print "T: Q [No]". The
// flush makes the line appear at once.
void to_stderr(const QString &title, const QString &text, const char *answer)
{
  std::fprintf(stderr, "%s: %s%s\n", title.toUtf8().constData(), text.toUtf8().constData(), answer);
  std::fflush(stderr);
}

}  // namespace

// Only the first line is kept: for "timeout\nDETAIL: x" the title ends in " - timeout". With no
// line break, find gives npos and the whole text is kept.
QString failureTitle(const std::string &description)
{
  std::string first = description.substr(0, description.find('\n'));
  return QString::fromUtf8(LAUNCHER_TITLE) + QStringLiteral(" - ") + QString::fromStdString(first);
}

Dialogs::Dialogs(bool gui, QObject *parent) : QObject(parent), gui_(gui) {}

Dialogs::~Dialogs()
{
  // A box already closed has deleted itself and left a null pointer, and deleting null does
  // nothing.
  for (const QPointer<QDialog> &box : open_)
    delete box.data();
}

int Dialogs::open() const
{
  int n = 0;
  // Counts only the pointers still set, since the list may hold entries for boxes already closed.
  for (const QPointer<QDialog> &box : open_)
    n += box ? 1 : 0;
  return n;
}

void Dialogs::show(QDialog *box)
{
  // Above every other window (the front end fills the screen), but modal to
  // nothing: the launcher and its other windows go on while it waits.
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::NonModal);
  box->setWindowFlag(Qt::WindowStaysOnTopHint);
  // Dropping the entries of closed boxes here keeps the list from growing over a long run.
  open_.removeAll(nullptr);
  open_.append(box);
  box->show();
  box->raise();
  box->activateWindow();
  emit shown(box);
}

void Dialogs::message(const QString &text, const QString &title, BoxIcon icon)
{
  // Emitted first, so a suppressed duplicate, or a box sent to standard error, still reaches the
  // log.
  emit said(title, text);
  if (!gui_ || dismissed_) {
    to_stderr(title, text, "");
    return;
  }
  // A message that comes again while the first is still open (a printer
  // that stays away, a program that cannot start every 11 s) would pile up
  // boxes nobody has answered yet.
  for (const QPointer<QDialog> &open : open_) {
    auto *box = qobject_cast<QMessageBox *>(open.data());
    // Only an OK-only message box matches, so an open question with the same text and title does
    // not hold this message back.
    if (box != nullptr && box->text() == text && box->windowTitle() == title &&
        box->standardButtons() == QMessageBox::Ok)
      return;
  }
  auto *box = new QMessageBox(qt_icon(icon), title, text, QMessageBox::Ok);
  box->setTextFormat(Qt::PlainText);  // paths and commands are not markup
  show(box);
}

void Dialogs::ask(const QString &text, QObject *context, std::function<void(bool)> answered, bool defaultYes,
                  const QString &title)
{
  emit said(title, text);
  if (dismissed_)
    return;
  if (!gui_) {
    to_stderr(title, text, defaultYes ? " [Yes]" : " [No]");
    // The answer comes from the event loop, as it does with a display. With the context as
    // receiver, no answer arrives once the context is deleted.
    QTimer::singleShot(0, context, [answered = std::move(answered), defaultYes] { answered(defaultYes); });
    return;
  }
  auto *box = new QMessageBox(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No);
  box->setTextFormat(Qt::PlainText);
  box->setDefaultButton(defaultYes ? QMessageBox::Yes : QMessageBox::No);
  // Closed by its window's X: the default, as Escape would give.
  box->setEscapeButton(defaultYes ? QMessageBox::Yes : QMessageBox::No);
  connect(box, &QMessageBox::finished, context, [this, box, answered = std::move(answered)] {
    // dismissAll() closes boxes, which emits finished; this check keeps those closings from
    // counting as answers.
    if (dismissed_)
      return;
    // A box closed by its X reports the escape button as clicked, so it gives the default answer.
    answered(box->clickedButton() == box->button(QMessageBox::Yes));
  });
  show(box);
}

void Dialogs::input(const QString &prompt, QObject *context, std::function<void(const QString &)> answered,
                    const QString &title)
{
  emit said(title, prompt);
  if (dismissed_)
    return;
  if (!gui_) {
    to_stderr(title, prompt, " []");
    QTimer::singleShot(0, context, [answered = std::move(answered)] { answered(QString()); });
    return;
  }
  auto *box = new QInputDialog;
  box->setWindowTitle(title);
  box->setLabelText(prompt);
  box->setTextValue(QString());
  connect(box, &QInputDialog::finished, context, [this, box, answered = std::move(answered)](int result) {
    if (dismissed_)
      return;
    // Cancelling or closing the box gives an empty string, the same as an empty entry.
    answered(result == QDialog::Accepted ? box->textValue() : QString());
  });
  show(box);
}

void Dialogs::dismissAll()
{
  // Set before closing, so the finished handlers that the closing triggers see it and stay silent.
  dismissed_ = true;
  for (const QPointer<QDialog> &box : open_)
    if (box)
      box->close();
  open_.clear();
}
