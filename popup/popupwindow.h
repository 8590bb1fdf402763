// One popup on screen: what it shows, where, and its own window with its GL
// context. Made by the door-message feed, aged and retired by the frame loop.
#pragma once

#include <memory>
#include <string>

#include "glwindow.h"
#include "texture.h"

namespace popup {

struct PopupWindow {
  int xPos = 0;   // left edge on screen, px
  int yPos = 0;   // top edge on screen, px
  int width = 0;  // window size, px
  int height = 0;
  int imageheight = 0;           // height of the picture (icon reference without one)
  float column = 0;              // width of the picture column: the picture, or the icons without one
  float icon_side = 0;           // side of an alert icon's square
  std::unique_ptr<Texture> tex;  // the picture, or none
  std::string name;              // first text in the font's codes (with the line breaks measuring put in)
  long colour = 0;               // 0xRRGGBB of the first text
  std::string message;           // second text
  long colour2 = 0;
  std::string alerts;             // alert letters, one icon each
  std::unique_ptr<GlWindow> win;  // the window and its context; none when they could not be made
  float frames = 0;               // age in fade units
  bool aged = false;              // it has had its first frame
  int drawcount = 0;              // text passes drawn so far
  // The user clicked it. Kept by each popup rather than as one "last
  // clicked" pointer: a click on a popup still fading in waits for the fade
  // to end, and meanwhile another popup retiring or being clicked must not
  // make it forget the click.
  bool clicked = false;
};

}  // namespace popup
