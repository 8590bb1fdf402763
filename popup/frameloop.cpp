#include "frameloop.h"

#include <algorithm>
#include <csignal>

#include "platform/clock.h"
#include "platform/program.h"

namespace popup {

volatile std::sig_atomic_t stop_signalled = 0;

void break_handler(int) { stop_signalled = 1; }

void install_break_handler() { platform::on_stop_signals(break_handler); }

MsecClock::MsecClock(TickSource ticks) : ticks_(std::move(ticks))
{
  if (!ticks_)
    ticks_ = platform::monotonic_ms32;
}

int MsecClock::msecs()
{
  const std::uint32_t now = ticks_();
  // Signed difference of the raw readings, as the frame pacing expects: a
  // wrapped counter reads as going back, which counts as no time at all.
  const std::int64_t diff = static_cast<std::int64_t>(now) - static_cast<std::int64_t>(previous_);
  previous_ = now;
  if (diff < 0)
    return 0;
  if (diff > 59999)
    return 60000;
  return static_cast<int>(diff);
}

void PopupList::destroyWindow(std::size_t i)
{
  if (i >= winlist.size() || !winlist[i])
    return;
  if (currentwin == winlist[i].get())
    currentwin = nullptr;
  winlist[i].reset();
}

void PopupList::compact() { winlist.erase(std::remove(winlist.begin(), winlist.end(), nullptr), winlist.end()); }

FrameLoop::FrameLoop(const DisplaySettings &settings, PopupList &popups, MsecClock &clock, FrameHooks hooks,
                     std::FILE *out)
    : s_(settings),
      popups_(popups),
      clock_(clock),
      hooks_(std::move(hooks)),
      out_(out),
      timedelta_(frame_interval(settings))
{
}

void FrameLoop::start()
{
  nextFrameTime_ = 0;
  clock_.msecs();
}

void FrameLoop::pass()
{
  if (hooks_.pump)
    hooks_.pump();
  const int elapsed = clock_.msecs();
  now_ += elapsed;
  nextFrameTime_ -= elapsed;
  // A late loop never owes more than one frame.
  if (nextFrameTime_ < -timedelta_)
    nextFrameTime_ = -timedelta_;
  const std::size_t before = popups_.winlist.size();
  if (before == 0 || nextFrameTime_ > 0) {
    // Without popups the loop would only wake to walk an empty list: it
    // waits longer, which keeps an idle notifier nearly asleep.
    if (hooks_.waitfornotify)
      hooks_.waitfornotify(before == 0 ? kIdleWaitMs : nextFrameTime_);
    // A new popup is drawn at once, not a frame later; the frames go on
    // from there.
    if (popups_.winlist.size() > before)
      drawNewAtOnce();
    return;
  }
  nextFrameTime_ += timedelta_;
  if (hooks_.waitfornotify)
    hooks_.waitfornotify(1);
  if (frame() && hooks_.retired) {
    // Popups that waited for room go up now, drawn at once.
    const std::size_t left = popups_.winlist.size();
    hooks_.retired();
    if (popups_.winlist.size() > left)
      drawNewAtOnce();
  }
}

void FrameLoop::drawNewAtOnce()
{
  now_ += clock_.msecs();
  nextFrameTime_ = 0;
}

bool FrameLoop::frame()
{
  auto &list = popups_.winlist;
  const float fade = static_cast<float>(s_.fadeout_ms);
  // A popup ages by the time since the last frame: a frame late by a slow
  // draw or a stalled loop ages it by all of that. Its first frame counts
  // one frame interval, as when frames come on time.
  const float step = static_cast<float>(std::max<std::int64_t>(now_ - last_frame_, 0)) / fade;
  const float first_step = static_cast<float>(timedelta_) / fade;
  last_frame_ = now_;
  bool retired = false;
  // Indexes, not iterators: drawing may run the feed, which appends.
  for (std::size_t i = 0; i < list.size(); ++i) {
    PopupWindow *w = list[i].get();
    if (!w)
      continue;
    popups_.currentwin = w;
    w->frames += w->aged ? step : first_step;
    w->aged = true;
    if (!s_.stacking && i + 1 != list.size()) {
      // Only the newest popup may stay: the older one goes without counting.
      popups_.destroyWindow(i);
      retired = true;
      break;
    }
    if (w->frames < 1.1f) {
      if (hooks_.renderTag)
        hooks_.renderTag(*w);
    } else if (w->frames * static_cast<float>(s_.fadeout_ms) >= s_.display_ms || w->clicked) {
      popups_.destroyWindow(i);
      retired = true;
      ++popups_.windowsShown;
      std::fprintf(out_, "Windows Shown %d\n", popups_.windowsShown);
      std::fflush(out_);
    }
  }
  popups_.currentwin = nullptr;
  popups_.compact();
  return retired;
}

void FrameLoop::run()
{
  while (!stop_.requested())
    pass();
}

}  // namespace popup
