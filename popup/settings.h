// The popup notifier's display settings: built-in defaults, changed once at
// start-up from the common library's configuration (getconfig), then read by
// the frame loop, the popup windows, the fonts and the textures.
#pragma once

#include <optional>
#include <string>

namespace popup {

struct Settings {
  int FADEOUT_TIME = 500;            // ms; one fade unit, the unit of a popup's age
  int FRAMES_PER_SECOND = 30;        // gives the frame interval
  float WINDOW_TIME = 2000.0f;       // ms a popup stays up
  float FONT_SCALE = 10.0f;          // pixels per font unit
  int FONT_FADE = 6;                 // divisor of the faint font's opacity, >= 1
  int FONT_PAD = 5;                  // px between the picture column and the text
  int IMAGE_HEIGHT = 100;            // px, member photos in message mode
  int POPUP_X = 10;                  // left edge of every popup
  int POPUP_Y = 10;                  // top of the first popup
  int POPUP_SPACE = 10;              // gap between stacked popups
  int POPUP_WIDTH = 900;             // width budget for picture and text
  int TRANS_ON = 1;                  // see-through drawing: no clear, blending, single buffer
  int FADING_ON = 1;                 // fade-in and soft glyph edges
  int SOUND_ENABLED = 1;             // cleared when sound is off or cannot start
  int STACKING_ENABLED = 1;          // several popups one below the other
  int OPERATING_MODE = 0;            // 0 message mode, 1 picture mode
  std::optional<std::string> icons;  // alert letters that have icons; none: no icons
};

// Stores atoi of the key's value in *var when that is non-zero; a missing
// key, a configured 0 or a text that is not a number leave *var as it was.
void getconfig_int(int *var, const char *key);

// Reads the display settings from the configuration, in the documented
// order. A FONT_FADE below 1 is raised to 1 (the faint font divides by it).
void getconfig(Settings &s);

// Why the frame timing cannot work with these settings, or nothing when it
// can: both values positive, fadeout_time x frames_per_second at least 1000
// (the interval divides by its thousandth) and an interval of at least 1 ms.
std::optional<std::string> check_frame_timing(const Settings &s);

// The frame interval in ms, both divisions truncating on integers
// (500 ms and 30 frames a second give 33). Only for settings that
// check_frame_timing accepts.
int frame_interval(const Settings &s);

// One documented setting for --help: key, default and meaning.
struct SettingHelp {
  const char *key, *fallback, *meaning;
};

// Every setting the notifier reads, with its default.
extern const SettingHelp kSettingsHelp[];
extern const std::size_t kSettingsHelpCount;

}  // namespace popup
