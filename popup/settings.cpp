#include "settings.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "platform/datadir.h"
#include "quill/qc.h"
#include "quill/quill.hpp"

namespace popup {

namespace {

// atoi of the key's value stored in *var when it is not 0. For a float this
// is the whole part: "2.5" reads 2.0 and "0.5" changes nothing.
template <typename T>
void set_if_nonzero(T *var, const char *key)
{
  if (const char *v = qcconfig_getvalue(key)) {
    const int n = std::atoi(v);
    if (n != 0)
      *var = static_cast<T>(n);
  }
}

// The first configured value of the keys.
std::optional<std::string> first_of(const char *key, const char *alternative = nullptr)
{
  if (std::optional<std::string> v = quill::get(key))
    return v;
  return alternative ? quill::get(alternative) : std::nullopt;
}

// The constant's room: the longest name PostgreSQL keeps whole.
constexpr std::size_t kMaxIdentifier = 63;

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A door id as the feed compares it: the whole number at the start of the
// text, as atoi reads it, without atoi's overflow.
std::int64_t door_number(const std::string &text)
{
  errno = 0;
  const long long n = std::strtoll(text.c_str(), nullptr, 10);
  return errno == ERANGE ? 0 : static_cast<std::int64_t>(n);
}

void read_icons(IconSettings &icons)
{
  icons.letters = quill::get("icons");
  icons.files.clear();
  if (icons.letters)
    for (char letter : *icons.letters)
      icons.files.push_back(quill::get(IconSettings::key(letter)));
}

void read_sound(SoundSettings &sound)
{
  sound.enabled = mem_IsTrue(qcconfig_getvalue("soundenabled")) != 0;
  if (const char *sounds = qcconfig_getvalue("sounds")) {
    // The highest slot number. Below 0 there would be no slot at all, yet
    // slot 0 is what every unknown selector plays: it counts as 0.
    const long highest = std::strtol(sounds, nullptr, 10);
    if (highest < 0)
      QERROR("sounds = %s is below 0; using 0 (one sound slot)", sounds);
    else if (highest > kMaxSoundSlot)
      QERROR("sounds = %s: no selector reaches beyond slot %d; reading slots up to it", sounds, kMaxSoundSlot);
    sound.slots = static_cast<int>(std::clamp<long>(highest, 0, kMaxSoundSlot)) + 1;
  }
  sound.waves.clear();
  for (int x = 0; x < sound.slots; ++x)
    sound.waves.push_back(quill::get("soundwave[" + std::to_string(x) + "]"));
}

std::optional<std::string> read_feed(FeedSettings &feed)
{
  pgconn::Settings &c = feed.connection;
  c.dbname = first_of("db_name", "database_name").value_or("");
  c.host = first_of("db_host", "database_host").value_or("");
  c.port = first_of("database_port").value_or("");
  c.options = first_of("database_opts").value_or("");
  c.user = first_of("db_username", "database_user").value_or("");
  c.password = first_of("db_password", "database_pass").value_or("");
  // Which server of a db_host list will do; by default one that takes
  // writes, so a promoted standby is found after a failover.
  if (std::optional<std::string> attrs = quill::get("target_session_attrs")) {
    if (std::string problem = pgconn::target_session_attrs_problem(*attrs); !problem.empty())
      return "target_session_attrs: " + problem;
    c.target_session_attrs = *attrs;
  }

  const std::string channel = quill::get_or("popup_listen", kDefaultChannel);
  if (std::optional<std::string> bad = checkChannel(channel))
    return bad;
  // LISTEN folds a bare name to lower case; the channel is sent quoted, so
  // the folding is done here.
  feed.channel.clear();
  for (char c : channel)
    feed.channel += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;

  const std::optional<std::string> query = quill::get("popup_query");
  feed.querytext = query ? *query : kDefaultQuery;
  if (query)
    if (std::optional<std::string> bad = checkQuery(feed.querytext))
      return bad;

  // doorignore[1] to doorignore[999] name doors (index 0 is not read); a
  // door may also be ignored by setting ignoredoor(ID) itself, to anything.
  feed.ignored_doors.clear();
  for (int i = 1; i <= 999; ++i)
    if (std::optional<std::string> v = quill::get("doorignore[" + std::to_string(i) + "]"))
      feed.ignored_doors.insert(door_number(*v));
  const std::string prefix = "ignoredoor(";
  for (const std::string &key : quill::keys())
    if (key.size() > prefix.size() + 1 && key.compare(0, prefix.size(), prefix) == 0 && key.back() == ')')
      feed.ignored_doors.insert(door_number(key.substr(prefix.size(), key.size() - prefix.size() - 1)));
  return std::nullopt;
}

}  // namespace

std::string IconSettings::key(char letter)
{
  // Keys are written in lower case; icons may list its letters in either.
  const char lower = (letter >= 'A' && letter <= 'Z') ? static_cast<char>(letter - 'A' + 'a') : letter;
  return std::string("icon[") + lower + "]";
}

void getconfig_int(int *var, const char *key) { set_if_nonzero(var, key); }

void getconfig(DisplaySettings &s)
{
  set_if_nonzero(&s.display_ms, "popup_display_time");
  set_if_nonzero(&s.font_scale, "font_scale");
  getconfig_int(&s.font_fade, "font_fade");
  getconfig_int(&s.fadeout_ms, "fadeout_time");
  getconfig_int(&s.frames_per_second, "frames_per_second");
  getconfig_int(&s.font_pad, "font_pad");
  getconfig_int(&s.image_height, "image_height");
  getconfig_int(&s.x, "window_pos_x");
  getconfig_int(&s.y, "window_pos_y");
  getconfig_int(&s.spacing, "window_space");
  getconfig_int(&s.width_budget, "window_width");
  getconfig_int(&s.operating_mode, "operatingmode");
  s.stacking = !mem_IsTrue(qcconfig_getvalue("stackingdisabled"));
  s.see_through = mem_IsTrue(qcconfig_getvalue("transenabled")) != 0;
  s.fading = mem_IsTrue(qcconfig_getvalue("fadingenabled")) != 0;

  // The faint font's alpha divides by font_fade and its pass count is 1.5
  // times it: below 1 neither means anything.
  if (s.font_fade < 1) {
    QERROR("font_fade %d is below 1; using 1", s.font_fade);
    s.font_fade = 1;
  }
}

std::optional<std::string> read_settings(NotifierSettings &out)
{
  getconfig(out.display);
  read_icons(out.icons);
  // A configured name is taken as it is (a relative one from the working
  // directory); the shipped font is found where the program is installed.
  const std::optional<std::string> font = quill::get("font");
  out.font.file = font ? *font : platform::data_file(kDefaultFontFile).string();
  read_sound(out.sound);
  if (std::optional<std::string> bad = check_frame_timing(out.display))
    return bad;
  return read_feed(out.feed);
}

std::optional<std::string> check_frame_timing(const DisplaySettings &s)
{
  const std::int64_t fade = s.fadeout_ms, fps = s.frames_per_second;
  const std::string values = "fadeout_time = " + std::to_string(fade) + ", frames_per_second = " + std::to_string(fps);
  if (fade < 1 || fps < 1)
    return "fadeout_time and frames_per_second must both be positive (" + values + ")";
  if (fade * fps < 1000)
    return "fadeout_time x frames_per_second must be at least 1000 (" + values + ", product " +
           std::to_string(fade * fps) + ")";
  if (fade / (fade * fps / 1000) < 1)
    return "frames_per_second is too high for fadeout_time: the frame interval would be 0 ms (" + values + ")";
  return std::nullopt;
}

int frame_interval(const DisplaySettings &s)
{
  const std::int64_t fade = s.fadeout_ms;
  return static_cast<int>(fade / (fade * s.frames_per_second / 1000));
}

std::optional<std::string> checkChannel(const std::string &channel)
{
  if (channel.empty())
    return "popup_listen is empty: it must name the channel that announces door messages";
  if (channel.size() > kMaxIdentifier)
    return "popup_listen \"" + channel + "\" is longer than " + std::to_string(kMaxIdentifier) +
           " characters; the database would cut it";
  const bool first_ok = ascii_letter(channel[0]) || channel[0] == '_';
  const bool rest_ok = std::all_of(channel.begin(), channel.end(),
                                   [](char c) { return ascii_letter(c) || ascii_digit(c) || c == '_' || c == '$'; });
  if (!first_ok || !rest_ok)
    return "popup_listen \"" + channel +
           "\" is not a channel name: letters, digits, \"_\" and \"$\", starting with a letter or \"_\"";
  return std::nullopt;
}

std::optional<std::string> checkQuery(const std::string &query)
{
  int placeholders = 0;
  for (std::size_t i = 0; i < query.size(); ++i) {
    if (query[i] != '%')
      continue;
    const char next = i + 1 < query.size() ? query[i + 1] : '\0';
    if (next == '%') {
      ++i;
      continue;
    }
    if (next == 'd' || next == 'i') {
      ++placeholders;
      ++i;
      continue;
    }
    return "popup_query has \"%" + std::string(next ? 1 : 0, next) + "\" at character " + std::to_string(i + 1) +
           ": the only conversion it may hold is one %d for the last id (write %% for a percent sign)";
  }
  if (placeholders != 1)
    return "popup_query must hold exactly one %d for the last id; it holds " + std::to_string(placeholders);
  return std::nullopt;
}

const SettingHelp kSettingsHelp[] = {
    {"popup_display_time", "2000", "ms a popup stays up (whole numbers)"},
    {"fadeout_time", "500", "ms of one fade unit; a popup is drawn for its first 1.1 units"},
    {"frames_per_second", "30", "frame rate; fadeout_time x frames_per_second must be >= 1000"},
    {"font", "popup/fonts/consol22.glf in share/velmora beside the program's bin folder",
     "the GLF font file (a relative name is read from the working directory)"},
    {"font_scale", "10", "pixels per font unit (whole numbers)"},
    {"font_fade", "6", "divisor of the faint font's opacity (at least 1)"},
    {"font_pad", "5", "pixels between the picture column and the text"},
    {"image_height", "100", "height of member photos in message mode, px"},
    {"window_pos_x", "10", "left edge of the popups, px"},
    {"window_pos_y", "10", "top of the first popup, px"},
    {"window_space", "10", "gap between stacked popups, px"},
    {"window_width", "900", "width of picture and text before text wraps, px"},
    {"operatingmode", "message mode", "1: picture mode (a configured 0 is ignored)"},
    {"stackingdisabled", "not set", "when true, a new popup replaces the one shown"},
    {"transenabled", "not set", "when true, see-through drawing (no clear, blending)"},
    {"fadingenabled", "not set", "when true, fade-in and soft glyph edges"},
    {"icons", "none: no icons", "the alert letters that have icons, in icon order"},
    {"icon[x]", "none", "the 24-bit TGA file of alert letter X (key in lower case)"},
    {"sounds", "4", "highest sound slot number (0 to 207)"},
    {"soundenabled", "not set", "when true, sounds play"},
    {"soundwave[N]", "none", "the wave file of sound slot N"},
    {"db_name, database_name", "libpq default", "the database"},
    {"db_host, database_host", "libpq default", "the database host or socket folder"},
    {"database_port", "libpq default", "the database port"},
    {"database_opts", "none", "libpq options"},
    {"target_session_attrs", "read-write", "which server of a db_host list will do (libpq's values)"},
    {"db_username, database_user", "libpq default", "the database login"},
    {"db_password, database_pass", "libpq default", "the database password"},
    {"popup_listen", "doormsg", "the channel that announces door messages (a name, folded to lower case)"},
    {"popup_query", "the built-in query", "the door-message fetch: exactly one %d, for the last id"},
    {"doorignore[N]", "none", "N from 1 to 999: a door id whose messages are not shown"},
    {"ignoredoor(DOORID)", "none", "set to anything: that door's messages are not shown"},
    {"debug_level", "0", "log debug lines up to this level (errors always)"},
    {"log_file", "standard error", "append the log to this file"},
};
const std::size_t kSettingsHelpCount = sizeof kSettingsHelp / sizeof kSettingsHelp[0];

}  // namespace popup
