#include "dialogs.h"

#include <QInputDialog>
#include <QMessageBox>
#include <QPushButton>

#include <cstdio>

namespace {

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

void to_stderr(const QString &title, const QString &text, const char *answer)
{
  std::fprintf(stderr, "%s: %s%s\n", title.toUtf8().constData(), text.toUtf8().constData(), answer);
  std::fflush(stderr);
}

// Above every other window and modal for the whole launcher, like a
// system-modal box.
void on_top(QDialog &box)
{
  box.setWindowModality(Qt::ApplicationModal);
  box.setWindowFlag(Qt::WindowStaysOnTopHint);
}

}  // namespace

QString failureTitle(const std::string &description)
{
  std::string first = description.substr(0, description.find('\n'));
  return QString::fromUtf8(LAUNCHER_TITLE) + QStringLiteral(" - ") + QString::fromStdString(first);
}

Dialogs::Dialogs(bool gui, QObject *parent) : QObject(parent), gui_(gui) {}

int Dialogs::run(QDialog &box)
{
  on_top(box);
  open_.append(&box);
  emit shown(&box);
  box.raise();
  box.activateWindow();
  const int result = box.exec();
  open_.removeAll(&box);
  return result;
}

void Dialogs::message(const QString &text, const QString &title, BoxIcon icon)
{
  emit said(title, text);
  if (!gui_ || closing_) {
    to_stderr(title, text, "");
    return;
  }
  QMessageBox box(qt_icon(icon), title, text, QMessageBox::Ok);
  box.setTextFormat(Qt::PlainText);  // paths and commands are not markup
  run(box);
}

bool Dialogs::ask(const QString &text, const QString &title, bool defaultYes, BoxIcon icon)
{
  emit said(title, text);
  if (!gui_ || closing_) {
    to_stderr(title, text, defaultYes ? " [Yes]" : " [No]");
    return defaultYes;
  }
  QMessageBox box(qt_icon(icon), title, text, QMessageBox::Yes | QMessageBox::No);
  box.setTextFormat(Qt::PlainText);
  box.setDefaultButton(defaultYes ? QMessageBox::Yes : QMessageBox::No);
  run(box);
  QAbstractButton *clicked = box.clickedButton();
  if (clicked == nullptr)
    return defaultYes;  // closed by closeAll
  return clicked == box.button(QMessageBox::Yes);
}

QString Dialogs::input(const QString &prompt, const QString &title)
{
  emit said(title, prompt);
  if (!gui_ || closing_) {
    to_stderr(title, prompt, " []");
    return {};
  }
  QInputDialog box;
  box.setWindowTitle(title);
  box.setLabelText(prompt);
  box.setTextValue(QString());
  return run(box) == QDialog::Accepted ? box.textValue() : QString();
}

void Dialogs::closeAll()
{
  closing_ = true;
  for (const QPointer<QDialog> &box : open_)
    if (box)
      box->done(QDialog::Rejected);
}
