// The popup windows: sizing a popup from its picture, texts and alerts
// within what the screen holds, placing it in the stack, creating its window
// with its own GL context, drawing it frame by frame with the fade-in, and
// the click that retires it.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include <QImage>

#include "frameloop.h"
#include "glf.h"
#include "glshared.h"
#include "popupwindow.h"
#include "settings.h"
#include "texture.h"

namespace popup {

// How many popups are on screen at once, at most: each has its window and
// GL context (some megabytes), and a burst of messages must not hold
// hundreds of them. Those that do not fit wait their turn.
inline constexpr std::size_t kMaxPopupsOnScreen = 16;
// The alert letters of one message that get an icon; more would draw
// squares too small to see, thousands of them on every frame.
inline constexpr std::size_t kMaxAlerts = 64;
// The bytes of a text that are measured and drawn; what lies beyond could
// never fit on a screen.
inline constexpr std::size_t kMaxTextBytes = 64u << 10;

// What a popup may take: no window larger than the screen's room right and
// below the popups' corner (and than GL draws; a GL driver may crash on a
// larger one), none stacked below the screen's bottom.
struct PopupLimits {
  int max_width = 8192;
  int max_height = 8192;
  long bottom = LONG_MAX;  // the screen's bottom edge, screen coordinates
  std::size_t max_popups = kMaxPopupsOnScreen;
};

// The limits for popups whose corner (the display's x, y) lies on a screen
// at (left, top) of width x height, with GL drawing at most gl_width x
// gl_height.
PopupLimits limitsOnScreen(const DisplaySettings &s, int left, int top, int width, int height, int gl_width,
                           int gl_height);

// Why no popup could fit with these settings, naming the setting, or
// nothing: a line of text (font_scale), a member photo (image_height) and
// the pad with the font's widest character (font_pad, font_scale) must fit
// within the limits. A window_width beyond them only wraps at the screen.
std::optional<std::string> checkFits(const DisplaySettings &s, const PopupLimits &limits, const GlfFont &font);

// Width of the picture column: the picture at `imageheight` with its own
// aspect ratio; without a picture `imageheight` when there are alerts (their
// icons take the column), else 0.
float columnWidth(const PopupWindow &w);

// Sets the picture's height, the column and the icon side of a popup whose
// tex, alerts and imageheight are set, within the limits: a picture too
// wide for the width budget is shown lower, one taller than the screen as
// high as it; icons never take the popup below the screen's room.
void layoutPicture(const DisplaySettings &s, const PopupLimits &limits, PopupWindow &w);

// The window size from the measured texts (font units) and the picture
// column: width = pad + column + text width x scale; height = picture plus
// icon row, or the text when that is taller. Both at least 1, so that every
// popup takes room in the stack, and within the limits.
void popupSize(const DisplaySettings &s, const PopupLimits &limits, PopupWindow &w, float text_width,
               float text_height);

// Where a new popup of `height` goes: x is always the display x; y is its y,
// moved down below every popup of `list` that starts at y or whose top
// (less the gap) falls inside the new span, until none does. A negative gap
// counts as 0, so that every move goes down and the search ends.
void findFreePopupSpot(const DisplaySettings &s, const PopupList &list, int height, int *x, int *y);

class PopupWindows {
 public:
  PopupWindows(const DisplaySettings &s, PopupList &list, GlShared &gl, PopupLimits limits = {},
               std::FILE *out = stdout, std::FILE *log = stderr);

  // Sizes a popup from its picture and texts (UTF-8, drawn in the font's
  // Latin-1): the picture and icons within the limits, the texts wrapped to
  // the width budget, long words broken, and the lines that do not fit the
  // screen left out. limitimage: the picture is shown image_height high
  // (message mode) rather than at its own height (picture mode).
  void prepare(PopupWindow &w, std::unique_ptr<Texture> tex, const std::string &name, long colour,
               const std::string &message, long colour2, const std::string &alerts, int limitimage);
  // Whether a sized popup has room on screen now: the first always; more
  // while they stack above the screen's bottom and are fewer than the
  // limit; without stacking, while at most one is up (it is replaced).
  bool fits(const PopupWindow &w) const;
  // Places a sized popup (already in the list), shows its window and
  // uploads the fonts, the icons and the picture into its context. A window
  // without a context stays up undrawn and is retired like the others.
  void open(PopupWindow &w);
  // prepare and open at once.
  void createWindow(PopupWindow &w, std::unique_ptr<Texture> tex, const std::string &name, long colour,
                    const std::string &message, long colour2, const std::string &alerts, int limitimage);

  // Draws one frame of the popup.
  void renderTag(PopupWindow &w);

  const PopupLimits &limits() const { return limits_; }

 private:
  // What the screen shows where the popup goes, rows bottom up.
  static QImage screenBeneath(const PopupWindow &w);
  // Puts it into the popup's window as the ground that see-through drawing
  // blends onto; texturing is switched on again by the uploads after it.
  static void drawBeneath(PopupWindow &w, const QImage &beneath);

  const DisplaySettings &s_;
  PopupList &list_;
  GlShared &gl_;
  PopupLimits limits_;
  std::FILE *out_, *log_;
};

}  // namespace popup
