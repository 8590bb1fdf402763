// wavmake: writes the notifier's default sound effects, small 16-bit stereo
// wave files at the mixer's own rate (22050 Hz), so nothing is resampled:
//
//   wavmake OUTDIR
//
//   OUTDIR/notice.wav   slot 0: any message whose sound column names no slot
//   OUTDIR/welcome.wav  slot 1: a member let in (sound "1" in the reference database)
//   OUTDIR/refused.wav  slot 2: a card refused (sound "2")
//
// Tones with short fades at both ends, so that they start and stop without a click.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "wave.h"

namespace {

constexpr int kRate = 22050;
constexpr double kPi = 3.14159265358979323846;

struct Tone {
  double hz;  // 0: silence
  double seconds;
  double level;  // of full scale
};

std::vector<std::int16_t> render(const std::vector<Tone> &tones)
{
  std::vector<std::int16_t> frames;  // left and right interleaved
  for (const Tone &t : tones) {
    const int n = static_cast<int>(t.seconds * kRate);
    const int fade = std::min(n / 2, kRate / 200);  // 5 ms
    for (int i = 0; i < n; ++i) {
      double env = 1.0;
      if (i < fade)
        env = static_cast<double>(i) / fade;
      else if (i >= n - fade)
        env = static_cast<double>(n - 1 - i) / fade;
      const double ph = 2 * kPi * t.hz * i / kRate;
      // A little of the octave above makes the tone carry on small speakers.
      const double v = t.hz > 0 ? t.level * env * (0.8 * std::sin(ph) + 0.2 * std::sin(2 * ph)) : 0.0;
      const auto s = static_cast<std::int16_t>(std::lround(v * 32767));
      frames.push_back(s);
      frames.push_back(s);
    }
  }
  return frames;
}

bool write_wave(const std::string &path, const std::vector<std::int16_t> &samples)
{
  const std::string bytes = popup::wave_file(samples, kRate, 2);
  std::FILE *f = std::fopen(path.c_str(), "wb");
  if (!f) {
    std::fprintf(stderr, "wavmake: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char **argv)
{
  if (argc != 2) {
    std::fprintf(stderr, "usage: wavmake OUTDIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  const struct {
    const char *name;
    std::vector<Tone> tones;
  } sounds[] = {
      {"notice.wav", {{880, 0.15, 0.35}}},
      {"welcome.wav", {{660, 0.10, 0.4}, {0, 0.02, 0}, {990, 0.16, 0.4}}},
      {"refused.wav", {{330, 0.18, 0.45}, {0, 0.04, 0}, {220, 0.30, 0.45}}},
  };
  for (const auto &s : sounds)
    if (!write_wave(dir + "/" + s.name, render(s.tones)))
      return 1;
  return 0;
}
