// The notifier's settings, read once at start-up (read_settings, called by
// main) into one typed struct per concern and handed to the modules that use
// them: the display and timing, the font, the alert icons, the sounds and
// the door-message feed. No module but this one reads the settings store.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pgconn/params.h"

namespace popup {

// How popups look and how long they stay.
struct DisplaySettings {
  int fadeout_ms = 500;        // one fade unit, the unit of a popup's age
  int frames_per_second = 30;  // gives the frame interval
  float display_ms = 2000.0f;  // how long a popup stays up
  float font_scale = 10.0f;    // pixels per font unit
  int font_fade = 6;           // divisor of the faint font's opacity, >= 1
  int font_pad = 5;            // px between the picture column and the text
  int image_height = 100;      // px, member photos in message mode
  int x = 10;                  // left edge of every popup
  int y = 10;                  // top of the first popup
  int spacing = 10;            // gap between stacked popups
  int width_budget = 900;      // px for picture and text before text wraps
  bool see_through = true;     // no clear, blending, one buffer
  bool fading = true;          // fade-in and soft glyph edges
  bool stacking = true;        // several popups one below the other
  int operating_mode = 0;      // as configured; 1 is picture mode

  bool picture_mode() const { return operating_mode == 1; }
};

// The shipped font, in the data folder (platform/datadir.h); used when no
// `font` is set.
inline constexpr const char *kDefaultFontFile = "popup/fonts/consol22.glf";

struct FontSettings {
  std::string file;  // the GLF file of both fonts
};

// The alert icons: for each letter of `letters`, the TGA file of its
// icon[<lower-case letter>] key, or none.
struct IconSettings {
  std::optional<std::string> letters;             // none: the notifier has no icons
  std::vector<std::optional<std::string>> files;  // one per letter

  // The key that names a letter's icon file: icon[a] for A and for a.
  static std::string key(char letter);
};

// A selector is one character, so no slot above this can ever be chosen
// ('0' + 207 is the largest byte); a larger `sounds` value reads no more.
inline constexpr int kMaxSoundSlot = 255 - '0';

struct SoundSettings {
  bool enabled = false;                           // soundenabled
  int slots = 5;                                  // slots 0 .. slots - 1; `sounds` is the highest
  std::vector<std::optional<std::string>> waves;  // the wave file of each slot, or none
};

// The fetch, unless popup_query gives another; %d receives the last id.
inline constexpr const char *kDefaultQuery =
    "SELECT doormsg.id,doormsg.doorid,doormsg.membershipid,doormsg.memberid,doormsg.date,"
    "doormsg.message,doormsg.alerts,doormsg.state,door.name,member.image,doormsg.message2,"
    "doormsg.colour,doormsg.colour2,doormsg.soundid,doormsg.image FROM doormsg LEFT OUTER JOIN door  "
    "ON doormsg.doorid=door.id\tLEFT OUTER JOIN member ON doormsg.memberid=member.id  where "
    "doormsg.id > %d";

inline constexpr const char *kDefaultChannel = "doormsg";

struct FeedSettings {
  pgconn::Settings connection;            // what is not configured is left to libpq
  std::string channel = kDefaultChannel;  // folded to lower case as SQL folds a bare name
  std::string querytext = kDefaultQuery;  // the fetch with its one integer placeholder
  std::set<std::int64_t> ignored_doors;   // doors whose messages are not shown
};

// Everything the notifier is configured with.
struct NotifierSettings {
  DisplaySettings display;
  FontSettings font;
  IconSettings icons;
  SoundSettings sound;
  FeedSettings feed;
};

// Reads every setting from the store, in the documented order, and checks
// them: the frame timing, the channel and the fetch. The reason, naming the
// setting, when one cannot work; warnings for values that are mended (a
// font_fade below 1, a `sounds` out of range) go to the log.
std::optional<std::string> read_settings(NotifierSettings &out);

// The rules by which the display settings are read, one key at a time.
// Stores atoi of the key's value in *var when that is non-zero; a missing
// key, a configured 0 or a text that is not a number leave *var as it was.
void getconfig_int(int *var, const char *key);

// The display settings alone (part of read_settings). A font_fade below 1
// is raised to 1 (the faint font divides by it).
void getconfig(DisplaySettings &s);

// Why the frame timing cannot work with these settings, or nothing when it
// can: both values positive, fadeout_time x frames_per_second at least 1000
// (the interval divides by its thousandth) and an interval of at least 1 ms.
std::optional<std::string> check_frame_timing(const DisplaySettings &s);

// The frame interval in ms, both divisions truncating on integers
// (500 ms and 30 frames a second give 33). Only for settings that
// check_frame_timing accepts.
int frame_interval(const DisplaySettings &s);

// Why a channel name is refused, or nothing: letters, digits, "_" and "$",
// not starting with a digit or "$", at most 63 characters.
std::optional<std::string> checkChannel(const std::string &channel);
// Why a fetch text is refused, or nothing: exactly one %d (or %i) and no
// other conversion ("%%" is a percent sign).
std::optional<std::string> checkQuery(const std::string &query);

// One documented setting for --help: key, default and meaning.
struct SettingHelp {
  const char *key, *fallback, *meaning;
};

// Every setting the notifier reads, with its default.
extern const SettingHelp kSettingsHelp[];
extern const std::size_t kSettingsHelpCount;

}  // namespace popup
