// Sound effects: one short wave file per slot, chosen by the first character
// of a door message's sound column and played through SDL_mixer when its
// popup is made.
#pragma once

#include <cstdio>
#include <vector>

#include "settings.h"

struct Mix_Chunk;

namespace popup {

class Sound {
 public:
  explicit Sound(const SoundSettings &s, std::FILE *out = stdout, std::FILE *log = stderr);
  ~Sound();
  Sound(const Sound &) = delete;
  Sound &operator=(const Sound &) = delete;

  // Opens the audio device and loads the wave files when sound is switched
  // on. 0 when sound is set up or switched off by the configuration, 1 when
  // SDL or the device fails (sound then stays off). A wave file that cannot
  // be loaded leaves its slot silent.
  int initSound();

  // Whether sounds play: switched on, and the device open.
  bool enabled() const { return enabled_; }

  // Plays the slot of selector c once on mixer channel 0, replacing what is
  // still playing there; slot 0 when c is not a digit of a slot. Always 0.
  int soundeffect(char c);

  // The slot that selector c plays.
  int slot(char c) const;

  int num_waves() const { return num_waves_; }
  // Whether slot i holds a loaded sound.
  bool loaded(int i) const;
  bool audio_open() const { return audio_open_; }

 private:
  const SoundSettings &s_;
  std::FILE *out_, *log_;
  bool enabled_ = false;
  int num_waves_ = 0;
  std::vector<Mix_Chunk *> waves_;
  bool sdl_started_ = false;
  bool audio_open_ = false;
};

}  // namespace popup
