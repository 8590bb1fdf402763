/*
 * Reads the popup display settings from the quill configuration store into a Settings struct,
 * checks whether their frame timing can work, and lists every documented setting for help output.
 * Numeric keys go through set_if_nonzero, so a missing, zero or non-numeric value keeps the
 * struct's prior value; the three flags are always overwritten from their keys. Callers should run
 * check_frame_timing and act on its refusal before calling frame_interval, which divides by values
 * that the check guarantees are non-zero.
 */
#include "settings.h"

#include <cstdint>
#include <cstdlib>

#include "quill/qc.h"

namespace popup {

namespace {

// atoi of the key's value stored in *var when it is not 0. For a float this
// is the whole part: "2.5" reads 2.0 and "0.5" changes nothing.
template <typename T>
void set_if_nonzero(T *var, const char *key)
{
  // A missing key returns here with *var untouched.
  if (const char *v = qcconfig_getvalue(key)) {
    // atoi gives 0 for text that is not a number, so "abc" is treated like a configured 0 and
    // ignored.
    const int n = std::atoi(v);
    if (n != 0)
      *var = static_cast<T>(n);
  }
}

}  // namespace

void getconfig_int(int *var, const char *key) { set_if_nonzero(var, key); }

void getconfig(Settings &s)
{
  set_if_nonzero(&s.WINDOW_TIME, "popup_display_time");
  set_if_nonzero(&s.FONT_SCALE, "font_scale");
  getconfig_int(&s.FONT_FADE, "font_fade");
  getconfig_int(&s.FADEOUT_TIME, "fadeout_time");
  getconfig_int(&s.FRAMES_PER_SECOND, "frames_per_second");
  getconfig_int(&s.FONT_PAD, "font_pad");
  getconfig_int(&s.IMAGE_HEIGHT, "image_height");
  getconfig_int(&s.POPUP_X, "window_pos_x");
  getconfig_int(&s.POPUP_Y, "window_pos_y");
  getconfig_int(&s.POPUP_SPACE, "window_space");
  getconfig_int(&s.POPUP_WIDTH, "window_width");
  getconfig_int(&s.OPERATING_MODE, "operatingmode");
  if (const char *v = qcconfig_getvalue("icons"))
    s.icons = v;
  // The key is the negation: stackingdisabled read as true stores 0, anything else stores 1.
  s.STACKING_ENABLED = mem_IsTrue(qcconfig_getvalue("stackingdisabled")) ? 0 : 1;
  s.TRANS_ON = mem_IsTrue(qcconfig_getvalue("transenabled"));
  s.FADING_ON = mem_IsTrue(qcconfig_getvalue("fadingenabled"));

  // The faint font's alpha divides by FONT_FADE and its pass count is 1.5
  // times it: below 1 neither means anything.
  if (s.FONT_FADE < 1) {
    // The value is logged before it is replaced, so the log shows what was configured.
    QERROR("font_fade %d is below 1; using 1", s.FONT_FADE);
    s.FONT_FADE = 1;
  }
}

std::optional<std::string> check_frame_timing(const Settings &s)
{
  // Widened to 64 bits so that fade * fps cannot overflow int, even with both values near INT_MAX.
  const std::int64_t fade = s.FADEOUT_TIME, fps = s.FRAMES_PER_SECOND;
  const std::string values = "fadeout_time = " + std::to_string(fade) + ", frames_per_second = " + std::to_string(fps);
  // This runs before the product test because two negative values could give a product of 1000 or
  // more.
  if (fade < 1 || fps < 1)
    return "fadeout_time and frames_per_second must both be positive (" + values + ")";
  // fade * fps / 1000 is frame_interval's divisor. For example, 500 ms at 1 fps gives 500 / 1000 =
  // 0.
  if (fade * fps < 1000)
    return "fadeout_time x frames_per_second must be at least 1000 (" + values + ", product " +
           std::to_string(fade * fps) + ")";
  // With fade 1 and fps 2000, the divisor is 2 and 1 / 2 truncates to 0, so this is refused. With
  // fade 1 and fps 1000, the interval is 1 and is accepted.
  if (fade / (fade * fps / 1000) < 1)
    return "frames_per_second is too high for fadeout_time: the frame interval would be 0 ms (" + values + ")";
  return std::nullopt;
}

int frame_interval(const Settings &s)
{
  const std::int64_t fade = s.FADEOUT_TIME;
  // With fade 1000 and fps 60, the divisor is 60000 / 1000 = 60, giving an interval of 1000 / 60 =
  // 16 ms. Settings that the check refuses can make the divisor 0 here.
  return static_cast<int>(fade / (fade * s.FRAMES_PER_SECOND / 1000));
}

// This table only documents settings. Nothing in getconfig reads it, so a changed key or default
// must be edited in both places.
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
    {"db_username, database_user", "libpq default", "the database login"},
    {"db_password, database_pass", "libpq default", "the database password"},
    {"popup_listen", "doormsg", "the channel that announces door messages (a name, folded to lower case)"},
    {"popup_query", "the built-in query", "the door-message fetch: exactly one %d, for the last id"},
    {"doorignore[N]", "none", "N from 1 to 999: a door id whose messages are not shown"},
    {"ignoredoor(DOORID)", "none", "set to anything: that door's messages are not shown"},
    {"debug_level", "0", "log debug lines up to this level (errors always)"},
    {"log_file", "standard error", "append the log to this file"},
};
// The count is taken from the array itself, so rows can be added or removed without updating it.
const std::size_t kSettingsHelpCount = sizeof kSettingsHelp / sizeof kSettingsHelp[0];

}  // namespace popup
