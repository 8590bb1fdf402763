// Sound effects through SDL_mixer on SDL's disk driver, which writes what
// would have been played to a file: slots by selector, a missing wave file,
// sound switched off, a device that cannot be opened. Each wave file holds
// one constant sample value, so the capture tells which slot played.
#include <gtest/gtest.h>

#include <SDL_mixer.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "captured.h"
#include "quill/qc.h"
#include "settings.h"
#include "sound.h"
#include "wave.h"

namespace {

using popup_test::Captured;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using popup::Sound;
using popup::SoundSettings;

class SoundTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    dir_ = fs::temp_directory_path() / ("popup-sound-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    capture_ = dir_ / "capture.raw";
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", capture_.c_str(), 1);
  }
  void TearDown() override
  {
    qc_cleanup();
    unsetenv("SDL_AUDIODRIVER");
    unsetenv("SDL_DISKAUDIOFILE");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A 0.1 s stereo wave of one sample value, configured for `slot`.
  void wave(int slot, std::int16_t value)
  {
    const fs::path file = dir_ / ("slot" + std::to_string(slot) + ".wav");
    std::ofstream(file, std::ios::binary) << popup::wave_file(std::vector<std::int16_t>(2 * 2205, value), 22050, 2);
    settings_.waves[static_cast<std::size_t>(slot)] = file.string();
  }

  // The distinct non-zero sample values of the capture, in the order they
  // first appear.
  std::vector<std::int16_t> played() const
  {
    std::ifstream in(capture_, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::int16_t> seen;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
      const auto v = static_cast<std::int16_t>(static_cast<unsigned char>(bytes[i]) |
                                               (static_cast<unsigned char>(bytes[i + 1]) << 8));
      if (v != 0 && (seen.empty() || seen.back() != v))
        seen.push_back(v);
    }
    return seen;
  }

  static void wait_played()
  {
    for (int i = 0; i < 200 && Mix_Playing(0); ++i)
      std::this_thread::sleep_for(10ms);
    // The disk driver writes a buffer (4096 frames) behind.
    std::this_thread::sleep_for(400ms);
  }

  fs::path dir_, capture_;
  SoundSettings settings_{false, 5, std::vector<std::optional<std::string>>(5)};
};

TEST_F(SoundTest, SelectorsChooseSlotsAndOnlyLoadedSlotsPlay)
{
  settings_.enabled = true;
  wave(0, 1000);
  wave(1, 2000);
  wave(2, 3000);
  settings_.waves[3] = (dir_ / "absent.wav").string();
  Captured out, log;
  {
    Sound sound(settings_, out.f, log.f);
    ASSERT_EQ(sound.initSound(), 0) << log.str();
    EXPECT_TRUE(sound.enabled());
    EXPECT_TRUE(sound.audio_open());
    EXPECT_EQ(sound.num_waves(), 5);
    EXPECT_TRUE(sound.loaded(0) && sound.loaded(1) && sound.loaded(2));
    EXPECT_FALSE(sound.loaded(3) || sound.loaded(4));
    const std::string said = log.str();
    EXPECT_NE(said.find("Couldn't load " + (dir_ / "absent.wav").string() + ": "), std::string::npos) << said;
    EXPECT_NE(said.find("no soundwave[4] defined\n"), std::string::npos) << said;
    EXPECT_EQ(said.find("no soundwave[0]"), std::string::npos) << said;

    // "12" plays slot 1 (the first character counts); the empty slot 3 is
    // silent; a letter plays slot 0.
    for (char c : {'1', '3', 'x'}) {
      sound.soundeffect(c);
      wait_played();
    }
    EXPECT_EQ(out.str(), "In soundeffect function./nIn soundeffect function./nIn soundeffect function./n");
  }
  EXPECT_EQ(played(), (std::vector<std::int16_t>{2000, 1000}));
}

// The slot count comes from the `sounds` setting as start-up reads it.
TEST_F(SoundTest, SlotOfEachSelector)
{
  qcconfig_setvalue("soundenabled", "no");
  const struct {
    const char *sounds;  // nullptr: not configured
    int waves;
    std::vector<std::pair<char, int>> slots;
  } cases[] = {
      {nullptr, 5, {{'0', 0}, {'1', 1}, {'4', 4}, {'5', 0}, {'\0', 0}, {'A', 0}, {' ', 0}}},
      {"9", 10, {{'9', 9}, {':', 0}}},
      {"-3", 1, {{'0', 0}, {'1', 0}}},  // below 0 counts as 0
      {"100000", popup::kMaxSoundSlot + 1, {{'A', 17}, {'z', 74}}},
  };
  for (const auto &c : cases) {
    qcconfig_setvalue("sounds", c.sounds);
    popup::NotifierSettings s;
    ASSERT_FALSE(popup::read_settings(s));
    EXPECT_EQ(s.sound.waves.size(), static_cast<std::size_t>(c.waves));
    Captured log;
    Sound sound(s.sound, stdout, log.f);
    EXPECT_EQ(sound.initSound(), 0);
    EXPECT_EQ(sound.num_waves(), c.waves) << (c.sounds ? c.sounds : "none");
    for (auto [selector, slot] : c.slots)
      EXPECT_EQ(sound.slot(selector), slot) << (c.sounds ? c.sounds : "none") << " '" << selector << "'";
  }
}

TEST_F(SoundTest, SwitchedOffOpensNoDevice)
{
  wave(0, 1000);
  Captured out, log;
  Sound sound(settings_, out.f, log.f);
  EXPECT_EQ(sound.initSound(), 0);
  EXPECT_FALSE(sound.enabled());
  EXPECT_FALSE(sound.audio_open());
  EXPECT_EQ(log.str().find("SDL_Init"), std::string::npos) << log.str();
  sound.soundeffect('0');
  EXPECT_EQ(out.str(), "In soundeffect function./n");
  EXPECT_FALSE(fs::exists(capture_));
}

TEST_F(SoundTest, ADeviceThatCannotOpenFailsTheSetUp)
{
  settings_.enabled = true;
  setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
  Captured log;
  Sound sound(settings_, stdout, log.f);
  EXPECT_EQ(sound.initSound(), 1);
  EXPECT_FALSE(sound.audio_open());
  EXPECT_FALSE(sound.enabled());
  EXPECT_NE(log.str().find("Couldn't initialize SDL: "), std::string::npos) << log.str();
  sound.soundeffect('0');  // harmless
}

}  // namespace
