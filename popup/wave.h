// The RIFF wave form of 16-bit PCM samples: what the sound tool writes and
// what SDL_mixer's wave loader reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace popup {

// A whole wave file: `samples` interleaved over `channels`, at `rate` frames a second.
inline std::string wave_file(const std::vector<std::int16_t> &samples, unsigned rate, unsigned channels)
{
  std::string out;
  auto put = [&out](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
      out += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  const auto data = static_cast<std::uint32_t>(samples.size() * 2);
  out += "RIFF";
  put(36 + data, 4);
  out += "WAVEfmt ";
  put(16, 4);
  put(1, 2);  // PCM
  put(channels, 2);
  put(rate, 4);
  put(rate * channels * 2, 4);  // bytes a second
  put(channels * 2, 2);         // bytes a frame
  put(16, 2);                   // bits a sample
  out += "data";
  put(data, 4);
  for (std::int16_t s : samples)
    put(static_cast<std::uint16_t>(s), 2);
  return out;
}

}  // namespace popup
