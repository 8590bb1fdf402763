// Door messages waiting for their popup, and the making of popups from
// them. The screen holds only so many popups (and each costs its window and
// GL context), so a message whose popup does not fit waits until one
// retires; they are shown in the order they came, none lost. The waiting
// messages are bounded too: when the queue is full it takes no more, and the
// feed leaves those rows in the database for a later fetch.
#pragma once

#include <cstddef>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "doormessage.h"
#include "frameloop.h"
#include "popupwindow.h"
#include "settings.h"
#include "sound.h"
#include "texture.h"

namespace popup {

struct QueueLimits {
  std::size_t messages = 10000;   // door messages waiting
  std::size_t bytes = 64u << 20;  // what they hold (texts and picture values)
};

class PopupQueue {
 public:
  // What making a popup takes, outside this; PopupWindows does it, a test
  // may record it.
  struct Hooks {
    // Sizes a popup from its picture and texts (UTF-8); not yet in the list.
    std::function<void(PopupWindow &w, std::unique_ptr<Texture> tex, const std::string &name, long colour,
                       const std::string &message, long colour2, const std::string &alerts, int limitimage)>
        prepare;
    // Whether the sized popup has room on screen now.
    std::function<bool(const PopupWindow &w)> fits;
    // Places the popup (now in the list) and puts its window up.
    std::function<void(PopupWindow &w)> open;
  };

  PopupQueue(const DisplaySettings &s, PopupList &list, Sound &sound, Hooks hooks, QueueLimits limits = {},
             std::FILE *out = stdout);

  // Takes a door message: its popup goes up now when it fits and nothing
  // waits before it, else it waits. False, and the message is not taken,
  // when the queue is full.
  bool offer(DoorMessage m);
  // Makes the popups of waiting messages, in order, while they fit.
  void admit();

  // Whether offer would take a message now.
  bool hasRoom() const;
  // Messages waiting, the one sized and waiting for room included.
  std::size_t waiting() const { return queue_.size() + (head_ ? 1 : 0); }

 private:
  // The picture of a message (decoded, reported when it cannot be), or none.
  std::unique_ptr<Texture> picture(const DoorMessage &m);
  // The lines and the sound of a message whose popup is being made.
  void announce(const DoorMessage &m);
  void finish(const DoorMessage &m);

  const DisplaySettings &s_;
  PopupList &list_;
  Sound &sound_;
  Hooks hooks_;
  QueueLimits limits_;
  std::FILE *out_;
  std::deque<DoorMessage> queue_;
  std::size_t bytes_ = 0;
  // The next popup, sized, waiting for room; its message without pictures.
  std::unique_ptr<PopupWindow> head_;
  DoorMessage head_message_;
};

}  // namespace popup
