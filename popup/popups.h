// The popup windows: sizing a popup from its picture, texts and alerts,
// placing it in the stack, creating its window with its own GL context,
// drawing it frame by frame with the fade-in, and the click that retires it.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include <QImage>

#include "frameloop.h"
#include "glshared.h"
#include "popupwindow.h"
#include "settings.h"
#include "texture.h"

namespace popup {

// Width of the picture column, px: the picture at `imageheight` with its own
// aspect ratio; without a picture `imageheight` when there are alerts (their
// icons take the column), else 0.
float columnWidth(const PopupWindow &w);

// The window size from the measured texts (font units) and the picture
// column: width = pad + column + text width x scale; height = picture plus
// icon row, or the text when that is taller. Both at least 1, so that every
// popup takes room in the stack.
void popupSize(const DisplaySettings &s, PopupWindow &w, float text_width, float text_height);

// Where a new popup of `height` goes: x is always the display x; y is its y,
// moved down below every popup of `list` that starts at y or whose top
// (less the gap) falls inside the new span, until none does. A negative gap
// counts as 0, so that every move goes down and the search ends.
void findFreePopupSpot(const DisplaySettings &s, const PopupList &list, int height, int *x, int *y);

class PopupWindows {
 public:
  PopupWindows(const DisplaySettings &s, PopupList &list, GlShared &gl, std::FILE *out = stdout,
               std::FILE *log = stderr);

  // Fills the popup record (already in the list), places it, shows its
  // window and uploads the fonts, the icons and the picture into its
  // context. A window without a context stays up undrawn and is retired
  // like the others. limitimage: the picture is shown image_height high
  // (message mode) rather than at its own height (picture mode).
  void createWindow(PopupWindow &w, std::unique_ptr<Texture> tex, const std::string &name, long colour,
                    const std::string &message, long colour2, const std::string &alerts, int limitimage);

  // Draws one frame of the popup.
  void renderTag(PopupWindow &w);

 private:
  // What the screen shows where the popup goes, rows bottom up.
  static QImage screenBeneath(const PopupWindow &w);
  // Puts it into the popup's window as the ground that see-through drawing
  // blends onto; texturing is switched on again by the uploads after it.
  static void drawBeneath(PopupWindow &w, const QImage &beneath);

  const DisplaySettings &s_;
  PopupList &list_;
  GlShared &gl_;
  std::FILE *out_, *log_;
};

}  // namespace popup
