// Answers the launcher's message boxes and prompts in widget tests as a
// person would, and notes what each looked like while it waited. The answer
// is clicked from the event loop, as a person's click comes.
//
//   Answerer a(launcher.dialogs());
//   a.then(QMessageBox::No);        // the next question: No
//   a.type("velmora");              // the next prompt: this text
//   ... a.seen[0].text, a.seen[0].icon ...
#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QInputDialog>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "dialogs.h"

namespace launcher_test {

// What a box looked like while it waited for its answer.
struct Seen {
  QString title, text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  std::vector<QMessageBox::StandardButton> buttons;
  QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
  bool visible = false, onTop = false, modal = false;
};

// Answers the boxes of a Dialogs as a person would: looks at each once it
// waits, then clicks the next scripted answer (Yes, No, OK, or a text for a
// prompt; an empty text cancels it).
class Answerer : public QObject {
 public:
  struct Reply {
    QMessageBox::StandardButton button = QMessageBox::Ok;  // NoButton: click nothing
    std::optional<QString> text;                           // for a prompt
    std::function<void()> meanwhile;                       // done while the box waits, before answering
  };

  explicit Answerer(Dialogs &d)
  {
    connect(&d, &Dialogs::shown, this, [this](QDialog *box) {
      QTimer::singleShot(0, box, [guard = QPointer<Answerer>(this), box] {
        if (guard)
          guard->answer(box);
      });
    });
  }
  void then(QMessageBox::StandardButton b, std::function<void()> meanwhile = {})
  {
    replies.push_back({b, std::nullopt, std::move(meanwhile)});
  }
  void type(const QString &text) { replies.push_back({QMessageBox::Ok, text, {}}); }

  std::vector<Seen> seen;
  std::deque<Reply> replies;

 private:
  void answer(QDialog *box)
  {
    Seen s;
    s.title = box->windowTitle();
    s.visible = box->isVisible();
    s.onTop = box->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
    s.modal = box->isModal() || box->windowModality() != Qt::NonModal;
    auto *mb = qobject_cast<QMessageBox *>(box);
    auto *input = qobject_cast<QInputDialog *>(box);
    if (mb != nullptr) {
      s.text = mb->text();
      s.icon = mb->icon();
      for (QAbstractButton *b : mb->buttons())
        s.buttons.push_back(mb->standardButton(b));
      std::sort(s.buttons.begin(), s.buttons.end());
      if (mb->defaultButton() != nullptr)
        s.defaultButton = mb->standardButton(mb->defaultButton());
    } else if (input != nullptr) {
      s.text = input->labelText();
    }
    seen.push_back(s);
    Reply r = replies.empty() ? Reply{} : replies.front();
    if (!replies.empty())
      replies.pop_front();
    if (r.meanwhile)
      r.meanwhile();
    if (mb != nullptr && r.button == QMessageBox::NoButton)
      return;  // left to `meanwhile`
    if (mb != nullptr) {
      QAbstractButton *b = mb->button(r.button);
      if (b == nullptr) {
        ADD_FAILURE() << "no such button on \"" << s.text.toStdString() << "\"";
        b = mb->buttons().front();
      }
      b->click();
    } else if (input != nullptr) {
      if (r.text && !r.text->isEmpty()) {
        input->setTextValue(*r.text);
        input->accept();
      } else {
        input->reject();
      }
    }
  }
};

}  // namespace launcher_test
