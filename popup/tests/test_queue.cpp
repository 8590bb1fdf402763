// The popup queue: door messages shown in order as their popups fit, the
// waiting ones bounded, the lines said for each.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "captured.h"
#include "popupqueue.h"
#include "quill/qc.h"

namespace {

using popup::DoorMessage;
using popup::PopupWindow;
using popup::Texture;
using popup_test::Captured;

class Queue : public ::testing::Test {
 protected:
  void make(popup::QueueLimits limits = {})
  {
    popup::PopupQueue::Hooks hooks;
    hooks.prepare = [this](PopupWindow &w, std::unique_ptr<Texture> tex, const std::string &name, long,
                           const std::string &, long, const std::string &, int) {
      ++prepared_;
      w.name = name;
      w.tex = std::move(tex);
    };
    hooks.fits = [this](const PopupWindow &) { return room_ > 0; };
    hooks.open = [this](PopupWindow &w) {
      --room_;
      opened_.push_back(w.name);
    };
    queue_ = std::make_unique<popup::PopupQueue>(settings_, list_, sound_, hooks, limits, out_.f);
  }
  void TearDown() override { qc_cleanup(); }

  static DoorMessage message(int id, std::size_t picture_bytes = 0)
  {
    DoorMessage m;
    m.id = id;
    m.name = "Member " + std::to_string(id);
    m.sound = '1';
    // A value the picture decoder refuses at once: not base64.
    if (picture_bytes)
      m.member_image = "1|" + std::string(picture_bytes, '!');
    return m;
  }

  popup::DisplaySettings settings_;
  popup::SoundSettings sound_settings_;
  Captured out_;
  popup::Sound sound_{sound_settings_, out_.f, out_.f};
  popup::PopupList list_;
  std::unique_ptr<popup::PopupQueue> queue_;
  int room_ = 1000;
  int prepared_ = 0;
  std::vector<std::string> opened_;
};

TEST_F(Queue, ShownAtOnceWhenThereIsRoomWithTheLinesInOrder)
{
  make();
  ASSERT_TRUE(queue_->offer(message(7)));
  EXPECT_EQ(opened_, std::vector<std::string>{"Member 7"});
  EXPECT_EQ(list_.winlist.size(), 1u);
  EXPECT_EQ(queue_->waiting(), 0u);
  EXPECT_EQ(out_.str(), "Opperating Mode 0\n.Sound effect is called next.\nIn soundeffect function./nid=7 mMember 7\n");
}

TEST_F(Queue, WhatDoesNotFitWaitsItsTurnInOrder)
{
  room_ = 2;
  make();
  for (int id = 1; id <= 6; ++id)
    ASSERT_TRUE(queue_->offer(message(id)));
  EXPECT_EQ(opened_.size(), 2u);
  EXPECT_EQ(queue_->waiting(), 4u);
  EXPECT_EQ(prepared_, 3);  // the next one is sized, waiting for room
  queue_->admit();
  EXPECT_EQ(opened_.size(), 2u);
  room_ = 3;
  queue_->admit();
  room_ = 10;
  queue_->admit();
  EXPECT_EQ(opened_,
            (std::vector<std::string>{"Member 1", "Member 2", "Member 3", "Member 4", "Member 5", "Member 6"}));
  EXPECT_EQ(queue_->waiting(), 0u);
}

TEST_F(Queue, TheWaitingAreBoundedByCountAndBytes)
{
  room_ = 0;
  const struct {
    const char *what;
    popup::QueueLimits limits;
    std::size_t picture_bytes;
    std::size_t taken;
  } cases[] = {
      {"count", {3, 1u << 20}, 0, 4},     // three queued, and the one sized for room
      {"bytes", {100, 50000}, 20000, 4},  // each holds 20 kB: three reach 50 kB
  };
  for (const auto &c : cases) {
    make(c.limits);
    std::size_t taken = 0;
    for (int id = 1; id <= 10; ++id)
      taken += queue_->offer(message(id, c.picture_bytes)) ? 1 : 0;
    EXPECT_EQ(taken, c.taken) << c.what;
    EXPECT_FALSE(queue_->hasRoom()) << c.what;
    room_ = 1;
    queue_->admit();
    EXPECT_TRUE(queue_->hasRoom()) << c.what;
    room_ = 0;
    opened_.clear();
  }
}

// Picture mode without a picture: the message is done with, its lines and
// sound come, but no popup.
TEST_F(Queue, PictureModeWithoutAPictureShowsNothing)
{
  settings_.operating_mode = 1;
  make();
  ASSERT_TRUE(queue_->offer(message(3)));
  EXPECT_TRUE(opened_.empty());
  EXPECT_TRUE(list_.winlist.empty());
  EXPECT_EQ(out_.str(), "Opperating Mode 1\n.Sound effect is called next.\nIn soundeffect function./nid=3 m\n");
}

}  // namespace
