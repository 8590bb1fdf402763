/*
 * Holds door messages until their popups can be shown and makes those popups through hooks. offer
 * appends a message and calls admit. admit takes messages from the front, decodes each picture,
 * sizes a popup through prepare, and moves it into the popup list once fits agrees. A popup that
 * does not fit stays in head_ with its message until a later admit, which the frame loop calls
 * when popups retire. The queue's byte count covers only the messages not yet taken from the
 * deque.
 */
#include "popupqueue.h"

#include <utility>

#include "picture.h"
#include "quill/qc.h"
#include "tga.h"

namespace popup {

PopupQueue::PopupQueue(const DisplaySettings &s, PopupList &list, Sound &sound, Hooks hooks, QueueLimits limits,
                       std::FILE *out)
    : s_(s), list_(list), sound_(sound), hooks_(std::move(hooks)), limits_(limits), out_(out)
{
}

// The byte limit is checked before a message is added, not after, so one large message may go past
// it: at 63 MiB held, a 10 MiB message is still taken, and the queue is full afterwards.
bool PopupQueue::hasRoom() const { return queue_.size() < limits_.messages && bytes_ < limits_.bytes; }

bool PopupQueue::offer(DoorMessage m)
{
  if (!hasRoom())
    return false;
  // The bytes are counted before admit, which may take the message straight out again and subtract
  // them.
  bytes_ += m.bytes();
  queue_.push_back(std::move(m));
  admit();
  return true;
}

std::unique_ptr<Texture> PopupQueue::picture(const DoorMessage &m)
{
  // Message mode shows only the member's picture, and any value that is not kind 0 or 1 is read as
  // a picture file through gdk-pixbuf.
  if (!s_.picture_mode()) {
    if (m.member_image.empty())
      return nullptr;
    // A picture that cannot be decoded is reported; the popup comes without.
    PixbufPtr decoded = decodeImageValue(m.member_image, true);
    return decoded ? pixbufTexture(decoded.get(), false, out_) : nullptr;
  }
  // Picture mode: the message's own picture, else the member's; a file name
  // is a TGA file.
  const std::string &value = m.own_image.empty() ? m.member_image : m.own_image;
  if (value.empty()) {
    QERROR("An error occurred: No image located to display\n");
    return nullptr;
  }
  std::unique_ptr<Texture> tex;
  const std::optional<long> kind = imageValueKind(value);
  if (kind && (*kind == 0 || *kind == 1)) {
    if (PixbufPtr decoded = decodeImageValue(value, false))
      tex = pixbufTexture(decoded.get(), true, out_);
  } else {
    tex = std::make_unique<Texture>();
    if (LoadTGATexture(*tex, value) != 0)
      tex.reset();
  }
  if (!tex)
    QERROR("An error occurred: Invalid image stored for the %s\n", m.own_image.empty() ? "member" : "doormsg");
  return tex;
}

void PopupQueue::announce(const DoorMessage &m)
{
  std::fprintf(out_, "Opperating Mode %d\n.", s_.operating_mode);
  std::fputs("Sound effect is called next.\n", out_);
  std::fflush(out_);
  sound_.soundeffect(m.sound);
}

void PopupQueue::finish(const DoorMessage &m)
{
  // Picture mode shows no text, and says none.
  std::fprintf(out_, "id=%lld m%s\n", static_cast<long long>(m.id), s_.picture_mode() ? "" : m.name.c_str());
  std::fflush(out_);
}

void PopupQueue::admit()
{
  for (;;) {
    if (!head_) {
      if (queue_.empty())
        return;
      DoorMessage m = std::move(queue_.front());
      queue_.pop_front();
      // From here on the message is no longer counted against the byte limit, even while it waits
      // in head_.
      bytes_ -= m.bytes();
      std::unique_ptr<Texture> tex = picture(m);
      // In picture mode the picture is the whole popup, so a message without one makes no window
      // but is still announced and logged as taken.
      if (s_.picture_mode() && !tex) {
        // Nothing to show; the message is done with all the same.
        announce(m);
        finish(m);
        QDEBUG(90, "door message %lld taken", static_cast<long long>(m.id));
        continue;
      }
      head_ = std::make_unique<PopupWindow>();
      if (s_.picture_mode())
        hooks_.prepare(*head_, std::move(tex), "", 0, "", 0, "", 0);
      else
        hooks_.prepare(*head_, std::move(tex), m.name, m.colour, m.message, m.colour2, m.alerts, 1);
      // Its pictures are in the popup now; the texts stay for the lines.
      m.member_image.clear();
      m.member_image.shrink_to_fit();
      m.own_image.clear();
      m.own_image.shrink_to_fit();
      head_message_ = std::move(m);
    }
    // With no fits hook every popup fits; otherwise the sized popup stays in head_, and the next
    // call starts from it without decoding it again.
    if (hooks_.fits && !hooks_.fits(*head_))
      return;
    announce(head_message_);
    // The popup goes into the list before open, which places popups that are already in the list.
    list_.winlist.push_back(std::move(head_));
    hooks_.open(*list_.winlist.back());
    finish(head_message_);
    QDEBUG(90, "door message %lld taken: popup up", static_cast<long long>(head_message_.id));
  }
}

}  // namespace popup
