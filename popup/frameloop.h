// The notifier's frame loop: one pass of pending window events, a wait on the
// database up to the next frame, and at frame time the walk over the popups
// that ages, draws and retires them.
#pragma once

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "popupwindow.h"
#include "settings.h"

namespace popup {

// Set by break_handler (SIGINT, SIGTERM, SIGHUP): the one process-wide
// variable, since a signal handler must reach it. Everything else asks a
// StopRequest.
extern volatile std::sig_atomic_t stop_signalled;

// Sets stop_signalled; installed for SIGINT, SIGTERM and SIGHUP.
void break_handler(int sig);
// Installs break_handler without SA_RESTART, so a wait in progress ends.
void install_break_handler();

// Whether the notifier is to stop: asked for by the tray's Exit, the
// "shutdown" notification or the display going away, or signalled.
class StopRequest {
 public:
  void request() { requested_ = true; }
  bool requested() const { return requested_ || stop_signalled != 0; }

 private:
  bool requested_ = false;
};

// Milliseconds since the previous call, clamped to 0..60000 on a 32-bit tick
// counter: a wrap of the counter gives 0, a pause of a minute or more 60000.
class MsecClock {
 public:
  using TickSource = std::function<std::uint32_t()>;
  // The monotonic clock cut to 32 bits unless a test gives its own ticks.
  explicit MsecClock(TickSource ticks = {});
  int msecs();

 private:
  TickSource ticks_;
  std::uint32_t previous_ = 0;
};

// The live popups, oldest first, and what the frame walk keeps about them.
struct PopupList {
  // Entries cleared during a walk stay as empty pointers until its end.
  std::vector<std::unique_ptr<PopupWindow>> winlist;
  PopupWindow *currentwin = nullptr;  // the popup of the walk in progress
  int windowsShown = 0;               // popups retired by time or click

  // Destroys the popup in entry i (window, context, texture, texts) and
  // clears the entry.
  void destroyWindow(std::size_t i);
  // Drops the cleared entries.
  void compact();
};

// What the loop calls outside itself; each may be left empty.
struct FrameHooks {
  std::function<void()> pump;                    // runs the pending window events once
  std::function<int(int)> waitfornotify;         // waits up to ms for the database
  std::function<void(PopupWindow &)> renderTag;  // draws one frame of a popup
  std::function<void()> retired;                 // after a frame that retired popups: room for waiting ones
};

// How long the loop waits on the database while no popup is up: there is
// nothing to draw, age or retire, so no frames are due. Short enough that
// the tray's clicks, pumped between waits, are answered at once to the eye.
inline constexpr int kIdleWaitMs = 100;

class FrameLoop {
 public:
  FrameLoop(const DisplaySettings &settings, PopupList &popups, MsecClock &clock, FrameHooks hooks = {},
            std::FILE *out = stdout);
  // What the loop calls outside itself, when they are made after the loop.
  void setHooks(FrameHooks hooks) { hooks_ = std::move(hooks); }

  // Sets the clock's baseline and the first frame due at once.
  void start();
  // One pass of the loop: the pending window events, then a wait on the
  // database until the next frame (up to kIdleWaitMs without popups), or
  // the frame. A popup made during a wait, or after a frame that retired
  // one, gets its first frame at once.
  void pass();
  // Passes until a stop is requested.
  void run();

  // What ends run() after the pass in progress; the feed and the tray ask
  // for it too.
  StopRequest &stopRequest() { return stop_; }

  int timedelta() const { return timedelta_; }
  int nextFrameTime() const { return nextFrameTime_; }

 private:
  // Ages, draws and retires the popups; whether any was retired.
  bool frame();
  // A popup just made gets its first frame on this pass.
  void drawNewAtOnce();

  const DisplaySettings &s_;
  StopRequest stop_;
  PopupList &popups_;
  MsecClock &clock_;
  FrameHooks hooks_;
  std::FILE *out_;
  int timedelta_;
  int nextFrameTime_ = 0;
  // The loop's own time, ms, from the clock's steps; a popup ages by it, so
  // that a slow frame or a stalled loop does not stretch a popup's life.
  std::int64_t now_ = 0;
  std::int64_t last_frame_ = 0;
};

}  // namespace popup
