// The frame loop's timing, ageing and retiring, on a fake clock: every wait
// moves the clock on by the time asked for.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <type_traits>
#include <vector>

#include "frameloop.h"

namespace {

using popup::DisplaySettings;
using popup::FrameHooks;
using popup::FrameLoop;
using popup::MsecClock;
using popup::PopupList;
using popup::PopupWindow;

TEST(Msecs, ClampsWrapAndLongPauses)
{
  std::uint32_t now = 1000;
  MsecClock clock([&] { return now; });
  EXPECT_EQ(clock.msecs(), 1000);  // from 0 at start
  const struct {
    std::uint32_t to;
    int expect;
  } steps[] = {
      {1033, 33},
      {1033, 0},
      {1033 + 59999, 59999},
      {1033 + 59999 + 60000, 60000},
      {1033 + 59999 + 60000 + 600000, 60000},
      {0xFFFFFFF0u, 60000},
      {0x10, 0} /* wrap */,
      {0x20, 16},
  };
  for (const auto &s : steps) {
    now = s.to;
    EXPECT_EQ(clock.msecs(), s.expect) << "to " << s.to;
  }
}

// A loop over a fake clock and recorded hooks.
class Loop : public ::testing::Test {
 protected:
  void TearDown() override
  {
    popup::stop_signalled = 0;
    if (out_)
      std::fclose(out_);
  }

  // The default settings but for one.
  template <typename T>
  static DisplaySettings with(T DisplaySettings::*field, std::type_identity_t<T> value)
  {
    DisplaySettings s;
    s.*field = value;
    return s;
  }

  void make(const DisplaySettings &s)
  {
    settings_ = s;
    if (out_)
      std::fclose(out_);
    out_ = std::tmpfile();
    FrameHooks hooks;
    hooks.pump = [this] { ++pumps_; };
    hooks.waitfornotify = [this](int ms) {
      waits_.push_back(ms);
      now_ += static_cast<std::uint32_t>(ms);
      if (on_wait_)
        on_wait_();
      return 0;
    };
    hooks.renderTag = [this](PopupWindow &w) { drawn_.push_back(&w); };
    loop_ = std::make_unique<FrameLoop>(settings_, popups_, clock_, hooks, out_);
    loop_->start();
  }
  PopupWindow *add()
  {
    popups_.winlist.push_back(std::make_unique<PopupWindow>());
    return popups_.winlist.back().get();
  }
  // The feed makes a popup during the loop's next wait, as when a door
  // message comes in then; `made` points to it from then on.
  void add_during_next_wait(PopupWindow *&made)
  {
    made = nullptr;
    on_wait_ = [this, &made] {
      if (!made)
        made = add();
    };
  }
  // Passes until `frames` frames have been walked (a frame waits 1 ms first).
  void frames(int n)
  {
    for (int done = 0; done < n;) {
      const std::size_t before = waits_.size();
      loop_->pass();
      if (waits_.size() > before && waits_.back() == 1)
        ++done;
    }
  }
  std::string printed()
  {
    std::string text;
    std::rewind(out_);
    for (int c; (c = std::fgetc(out_)) != EOF;)
      text += static_cast<char>(c);
    return text;
  }
  bool alive(const PopupWindow *w) const
  {
    for (const auto &p : popups_.winlist)
      if (p.get() == w)
        return true;
    return false;
  }
  // `n` frames with w still there, then the one frame on which it goes.
  ::testing::AssertionResult retires_after(const PopupWindow *w, int n)
  {
    frames(n);
    if (!alive(w))
      return ::testing::AssertionFailure() << "gone within " << n << " frames";
    frames(1);
    if (alive(w))
      return ::testing::AssertionFailure() << "still there after " << n + 1 << " frames";
    return ::testing::AssertionSuccess();
  }

  DisplaySettings settings_;
  PopupList popups_;
  std::uint32_t now_ = 5000;
  MsecClock clock_{[this] { return now_; }};
  std::unique_ptr<FrameLoop> loop_;
  std::FILE *out_ = nullptr;
  int pumps_ = 0;
  std::vector<int> waits_;
  std::vector<PopupWindow *> drawn_;
  std::function<void()> on_wait_;
};

TEST_F(Loop, WaitsForTheNextFrameAndStallsOweOneFrameAtMost)
{
  make(with(&DisplaySettings::display_ms, 60000));
  add();
  EXPECT_EQ(loop_->timedelta(), 33);
  loop_->pass();  // due at once
  EXPECT_EQ(waits_, (std::vector<int>{1}));
  loop_->pass();  // 1 ms went by in the wait: 32 ms left
  EXPECT_EQ(waits_.back(), 32);
  loop_->pass();
  EXPECT_EQ(waits_.back(), 1);  // frame
  EXPECT_EQ(pumps_, 3);

  // The database holds the loop for two seconds: one late frame, one
  // catch-up frame, then waiting again.
  now_ += 2000;
  waits_.clear();
  for (int i = 0; i < 4; ++i)
    loop_->pass();
  EXPECT_EQ(waits_, (std::vector<int>{1, 1, 31, 1}));
}

// A popup's life runs on the clock, not on frames: slow frames (thousands
// of icons to draw, say) or a loop held up (by the database) age it by the
// time they took. The clock here is the test's: each wait and draw moves it.
TEST_F(Loop, APopupAgesByTheTimeThatPassedNotByFrames)
{
  const struct {
    const char *what;
    int draw_ms, stall_ms;             // each draw takes; one wait holds the loop
    std::uint32_t gone_from, gone_by;  // ms after it came
  } cases[] = {
      {"frames on time", 0, 0, 1967, 2033},  // its first frame counts one interval
      {"each draw takes 400 ms", 400, 0, 1967, 2033},
      {"the loop held 5 s once", 0, 5000, 5000, 5050},
  };
  for (const auto &c : cases) {
    make(DisplaySettings{});  // 2 s up
    PopupWindow *w = add();
    const std::uint32_t start = now_;
    bool stalled = false;
    on_wait_ = [&] {
      if (c.stall_ms && !stalled && !drawn_.empty()) {
        stalled = true;
        now_ += static_cast<std::uint32_t>(c.stall_ms);
      }
    };
    drawn_.clear();
    for (int passes = 0; alive(w) && passes < 10000; ++passes) {
      const std::size_t drawn = drawn_.size();
      loop_->pass();
      if (drawn_.size() > drawn)
        now_ += static_cast<std::uint32_t>(c.draw_ms);
    }
    ASSERT_FALSE(alive(w)) << c.what;
    EXPECT_GE(now_ - start, c.gone_from) << c.what;
    EXPECT_LE(now_ - start, c.gone_by) << c.what;
    on_wait_ = nullptr;
  }
}

// Without popups no frames are due: the loop waits on the database in
// long steps. A popup made in a wait is drawn on the next pass, not a frame
// later.
TEST_F(Loop, IdleWithoutPopupsAndANewPopupDrawnAtOnce)
{
  make(DisplaySettings{});
  for (int i = 0; i < 3; ++i)
    loop_->pass();
  EXPECT_EQ(waits_, (std::vector<int>(3, popup::kIdleWaitMs)));
  EXPECT_EQ(pumps_, 3);
  EXPECT_TRUE(drawn_.empty());

  PopupWindow *first;
  add_during_next_wait(first);
  loop_->pass();  // the feed makes a popup in this wait
  loop_->pass();
  EXPECT_EQ(waits_.back(), 1);  // a frame at once
  ASSERT_EQ(drawn_.size(), 1u);
  EXPECT_EQ(drawn_[0], first);

  // Between frames too: a second popup made in the wait for the next frame
  // is drawn on the pass after it, with the first, and the frames go on
  // from there.
  PopupWindow *second;
  add_during_next_wait(second);
  loop_->pass();
  EXPECT_EQ(waits_.back(), 32);
  ASSERT_NE(second, nullptr);
  loop_->pass();
  EXPECT_EQ(waits_.back(), 1);
  EXPECT_EQ(drawn_.back(), second);
  loop_->pass();
  EXPECT_EQ(waits_.back(), 32);
}

TEST_F(Loop, DrawsForElevenTenthsOfAFadeThenRetiresOnTime)
{
  make(DisplaySettings{});
  PopupWindow *w = add();
  frames(16);
  EXPECT_EQ(drawn_.size(), 16u);  // age 16 x 0.066 = 1.056
  frames(1);
  EXPECT_EQ(drawn_.size(), 16u);  // 1.122: resting
  EXPECT_TRUE(alive(w));
  // Retired on the first frame at 4 fade units (2000 ms / 500 ms): frame 61.
  EXPECT_TRUE(retires_after(w, 60 - 17));
  EXPECT_EQ(popups_.windowsShown, 1);
  EXPECT_EQ(printed(), "Windows Shown 1\n");
}

TEST_F(Loop, ShortDisplayTimeStillShowsElevenTenths)
{
  make(with(&DisplaySettings::display_ms, 100));
  EXPECT_TRUE(retires_after(add(), 16));
}

TEST_F(Loop, AClickTakesEffectOnceTheFadeIsDone)
{
  make(DisplaySettings{});
  PopupWindow *clicked = add();
  PopupWindow *other = add();
  frames(3);
  clicked->clicked = true;
  EXPECT_TRUE(retires_after(clicked, 13));
  EXPECT_TRUE(alive(other));
  EXPECT_EQ(printed(), "Windows Shown 1\n");
}

// Clicks on two young popups while an older one retires on time: neither
// click is lost.
TEST_F(Loop, ClicksOnYoungPopupsSurviveOtherRetirements)
{
  make(DisplaySettings{});
  PopupWindow *old = add();
  frames(50);  // age 3.3 of 4.0
  PopupWindow *a = add();
  PopupWindow *b = add();
  frames(2);
  a->clicked = true;
  b->clicked = true;
  frames(11);  // the old one has gone on time; a and b still fade in
  EXPECT_FALSE(alive(old));
  EXPECT_TRUE(alive(a));
  EXPECT_TRUE(alive(b));
  frames(4);
  EXPECT_FALSE(alive(a));
  EXPECT_FALSE(alive(b));
  EXPECT_EQ(printed(), "Windows Shown 1\nWindows Shown 2\nWindows Shown 3\n");
}

TEST_F(Loop, WithoutStackingANewPopupDisplacesTheOldWithoutCounting)
{
  make(with(&DisplaySettings::stacking, false));
  PopupWindow *first = add();
  frames(2);
  // The feed adds a second popup during the frame's database wait.
  PopupWindow *second;
  add_during_next_wait(second);
  frames(1);
  EXPECT_FALSE(alive(first));
  ASSERT_TRUE(alive(second));
  EXPECT_EQ(second->frames, 0.0f);  // the walk ended with the displaced one
  frames(1);
  EXPECT_GT(second->frames, 0.0f);
  EXPECT_EQ(popups_.windowsShown, 0);
  EXPECT_EQ(printed(), "");
}

TEST_F(Loop, AClickedPopupDisplacedWithoutStackingIsNotCounted)
{
  make(with(&DisplaySettings::stacking, false));
  PopupWindow *first = add();
  add();
  first->clicked = true;
  frames(1);
  EXPECT_FALSE(alive(first));
  EXPECT_EQ(popups_.windowsShown, 0);
}

// A signal and a request each end the run after the pass in progress.
TEST_F(Loop, RunEndsOnAStopSignalOrRequest)
{
  for (const bool by_signal : {true, false}) {
    make(DisplaySettings{});
    int passes = 0;
    on_wait_ = [&] {
      if (++passes == 5) {
        if (by_signal)
          popup::break_handler(15);
        else
          loop_->stopRequest().request();
      }
    };
    loop_->run();
    EXPECT_EQ(passes, 5) << (by_signal ? "signal" : "request");
    EXPECT_TRUE(loop_->stopRequest().requested());
    EXPECT_EQ(popup::stop_signalled != 0, by_signal);
    popup::stop_signalled = 0;
    on_wait_ = nullptr;
  }
}

}  // namespace
