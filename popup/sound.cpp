#include "sound.h"

#include <SDL.h>
#include <SDL_mixer.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "quill/qc.h"
#include "readfile.h"

namespace popup {

namespace {

// Slots when `sounds` is not configured: 0 to 4.
constexpr int kDefaultWaves = 5;

// The largest wave file read: about twelve minutes of the mixer's format,
// far beyond any door sound.
constexpr std::size_t kWaveMaxFile = std::size_t{64} << 20;

}  // namespace

Sound::Sound(Settings &s, std::FILE *out, std::FILE *log) : s_(s), out_(out), log_(log) {}

Sound::~Sound()
{
  if (audio_open_)
    Mix_HaltChannel(-1);
  for (Mix_Chunk *chunk : waves_)
    if (chunk)
      Mix_FreeChunk(chunk);
  if (audio_open_)
    Mix_CloseAudio();
  if (sdl_started_)
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

int Sound::initSound()
{
  auto say = [this](const char *line) {
    std::fputs(line, log_);
    std::fflush(nullptr);
  };
  say("\tqcconfig_getvalue()\n");
  const char *sounds = qcconfig_getvalue("sounds");
  say("\tget the number of wave files\n");
  if (sounds) {
    // The highest slot number. Below 0 there would be no slot at all, yet
    // slot 0 is what every unknown selector plays: it counts as 0.
    const long highest = std::strtol(sounds, nullptr, 10);
    if (highest < 0)
      QERROR("sounds = %s is below 0; using 0 (one sound slot)", sounds);
    else if (highest > kMaxSoundSlot)
      QERROR("sounds = %s: no selector reaches beyond slot %d; reading slots up to it", sounds, kMaxSoundSlot);
    num_waves_ = static_cast<int>(std::clamp<long>(highest, 0, kMaxSoundSlot)) + 1;
  } else {
    num_waves_ = kDefaultWaves;
  }
  say("\tcalloc()\n");
  waves_.assign(static_cast<std::size_t>(num_waves_), nullptr);

  say("\tqcconfig_getvalue(sound enabled?)\n");
  if (!mem_IsTrue(qcconfig_getvalue("soundenabled"))) {
    s_.SOUND_ENABLED = 0;
    return 0;
  }

  say("\tSDL_Init()\n");
  // SDL would otherwise take SIGINT and SIGTERM for itself, and the frame
  // loop would never hear of them.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) < 0) {
    std::fprintf(log_, "Couldn't initialize SDL: %s\n", SDL_GetError());
    std::fflush(nullptr);
    return 1;
  }
  sdl_started_ = true;

  say("\tMix_OpenAudio()\n");
  if (Mix_OpenAudio(22050, AUDIO_S16LSB, 2, 4096) < 0) {
    std::fprintf(log_, "Couldn't open audio: %s\n", SDL_GetError());
    std::fflush(nullptr);
    return 1;
  }
  audio_open_ = true;

  say("\tLoop through sound files\n");
  for (int x = 0; x < num_waves_; ++x) {
    say("\tMake string soundwave[]\n");
    const std::string key = "soundwave[" + std::to_string(x) + "]";
    say("\tqcconfig_getvalue()\n");
    const char *file = qcconfig_getvalue(key.c_str());
    say("\tIf valid then:\n");
    if (file) {
      say("\tLoad wave file\n");
      // Read here, not by SDL: a FIFO or a device named as a wave file
      // must not hold start-up, and the size is bounded.
      std::string why;
      const std::optional<std::vector<unsigned char>> bytes = read_file_limited(file, kWaveMaxFile, &why);
      if (bytes) {
        // The mixer decodes into a buffer of its own: the bytes may go after.
        waves_[static_cast<std::size_t>(x)] =
            Mix_LoadWAV_RW(SDL_RWFromConstMem(bytes->data(), static_cast<int>(bytes->size())), 1);
        if (!waves_[static_cast<std::size_t>(x)])
          why = SDL_GetError();
      }
      if (!waves_[static_cast<std::size_t>(x)]) {
        std::fprintf(log_, "Couldn't load %s: %s\n", file, why.c_str());
        std::fflush(nullptr);
      }
    } else if (x != 0) {
      std::fprintf(log_, "no %s defined\n", key.c_str());
      std::fflush(nullptr);
    }
  }
  return 0;
}

int Sound::slot(char c) const
{
  const int n = static_cast<unsigned char>(c) - '0';
  return n >= 0 && n < num_waves_ ? n : 0;
}

bool Sound::loaded(int i) const { return i >= 0 && i < num_waves_ && waves_[static_cast<std::size_t>(i)] != nullptr; }

int Sound::soundeffect(char c)
{
  std::fputs("In soundeffect function./n", out_);
  std::fflush(out_);
  if (s_.SOUND_ENABLED != 1 || !audio_open_ || waves_.empty())
    return 0;
  if (Mix_Chunk *chunk = waves_[static_cast<std::size_t>(slot(c))])
    Mix_PlayChannelTimed(0, chunk, 0, -1);
  return 0;
}

}  // namespace popup
