#include "popups.h"

#include <GL/gl.h>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <algorithm>
#include <climits>
#include <cmath>
#include <string_view>

#include "quill/qc.h"
#include "textures.h"

namespace popup {

PopupLimits limitsOnScreen(const DisplaySettings &s, int left, int top, int width, int height, int gl_width,
                           int gl_height)
{
  PopupLimits l;
  const long right = static_cast<long>(left) + width, bottom = static_cast<long>(top) + height;
  l.max_width = static_cast<int>(std::clamp<long>(std::min<long>(right - s.x, gl_width), 1, INT_MAX));
  l.max_height = static_cast<int>(std::clamp<long>(std::min<long>(bottom - s.y, gl_height), 1, INT_MAX));
  l.bottom = bottom;
  return l;
}

std::optional<std::string> checkFits(const DisplaySettings &s, const PopupLimits &limits, const GlfFont &font)
{
  const std::string room = std::to_string(limits.max_width) + " x " + std::to_string(limits.max_height) +
                           " px from window_pos_x, window_pos_y = " + std::to_string(s.x) + ", " + std::to_string(s.y) +
                           " to the screen's edges";
  if (s.font_scale < 1)
    return "font_scale = " + std::to_string(static_cast<long>(s.font_scale)) + " must be at least 1";
  const double line = static_cast<double>(kGlfLastLine) * s.font_scale;
  if (line > limits.max_height)
    return "font_scale = " + std::to_string(static_cast<long>(s.font_scale)) + " makes a line of text " +
           std::to_string(std::lround(line)) + " px high; a popup has " + room;
  float widest = 0;
  for (const GlfChar &c : font.chars)
    widest = std::max(widest, c.dx);
  const double glyph = static_cast<double>(s.font_pad) + static_cast<double>(widest) * s.font_scale;
  if (glyph > limits.max_width)
    return "font_pad = " + std::to_string(s.font_pad) +
           " and font_scale = " + std::to_string(static_cast<long>(s.font_scale)) + " make a character end " +
           std::to_string(std::lround(glyph)) + " px from a popup's edge; a popup has " + room;
  if (s.image_height > limits.max_height)
    return "image_height = " + std::to_string(s.image_height) + " px is taller than a popup can be; it has " + room;
  return std::nullopt;
}

float columnWidth(const PopupWindow &w)
{
  if (w.tex)
    return static_cast<float>(w.imageheight) * w.tex->aspectratio;
  return w.alerts.empty() ? 0.0f : static_cast<float>(w.imageheight);
}

namespace {

// The width budget for picture and text, within the screen.
float widthBudget(const DisplaySettings &s, const PopupLimits &limits)
{
  return static_cast<float>(std::clamp(s.width_budget, 1, limits.max_width));
}

// A float size as the int a window takes, truncated, within 1..high.
int pixels(float v, int high)
{
  if (!(v >= 1))  // NaN too
    return 1;
  return v >= static_cast<float>(high) ? high : static_cast<int>(v);
}

// The first `lines` lines of a wrapped text.
void keepLines(std::string &text, std::size_t lines)
{
  std::size_t at = 0;
  for (std::size_t n = 0; n < lines; ++n) {
    at = text.find('\n', at);
    if (at == std::string::npos)
      return;
    ++at;
  }
  text.resize(at > 0 ? at - 1 : 0);
}

// The lines a measured height holds (2.3 for the last, 2.5 for each other).
std::size_t lineCount(float height)
{
  return height <= 0 ? 0 : static_cast<std::size_t>((height - kGlfLastLine) / kGlfLinePitch + 0.5f) + 1;
}

}  // namespace

void layoutPicture(const DisplaySettings &s, const PopupLimits &limits, PopupWindow &w)
{
  const float budget = widthBudget(s, limits);
  w.imageheight = std::clamp(w.imageheight, 1, limits.max_height);
  float column = columnWidth(w);
  if (w.tex && column > budget) {
    // Too wide: lower, at its own aspect, down to a pixel; a picture wider
    // than that is squeezed into the budget.
    w.imageheight = std::max(1, static_cast<int>(budget / w.tex->aspectratio));
    column = std::min(columnWidth(w), budget);
  }
  w.column = std::min(column, budget);
  const float picture = w.tex ? static_cast<float>(w.imageheight) : 0.0f;
  float side = w.alerts.empty() ? 0.0f : w.column / static_cast<float>(std::max<std::size_t>(w.alerts.size(), 2));
  w.icon_side = std::max(0.0f, std::min(side, static_cast<float>(limits.max_height) - picture));
}

void popupSize(const DisplaySettings &s, const PopupLimits &limits, PopupWindow &w, float text_width, float text_height)
{
  // In float, as the sizes were always reckoned: 4.6 lines of 10 px are 46.
  w.width = pixels(static_cast<float>(s.font_pad) + w.column + text_width * s.font_scale, limits.max_width);
  const float picture = w.tex ? static_cast<float>(w.imageheight) : 0.0f;
  const float text = text_height * s.font_scale;
  // A window cannot be empty, and a popup of height 0 would hold the stack
  // search on one spot for ever.
  w.height = pixels(picture + w.icon_side > text ? picture + w.icon_side : text, limits.max_height);
}

void findFreePopupSpot(const DisplaySettings &s, const PopupList &list, int height, int *x, int *y)
{
  // *y may be the new popup's own yPos, which takes part in the search as 0:
  // written only at the end.
  *x = s.x;
  if (!s.stacking) {
    *y = s.y;
    return;
  }
  // With a negative gap a popup could be moved back onto a spot it was
  // moved away from, and the search would never end.
  const long space = std::max(s.spacing, 0);
  long at = s.y;
  for (bool moved = true; moved;) {
    moved = false;
    for (const auto &p : list.winlist)
      if (p && p->yPos == at) {
        at = static_cast<long>(p->yPos) + p->height + space;
        moved = true;
        break;
      }
    if (moved)
      continue;
    for (const auto &p : list.winlist)
      if (p && p->yPos - space > at && p->yPos - space < at + height) {
        at = static_cast<long>(p->yPos) + p->height + space;
        moved = true;
        break;
      }
  }
  *y = static_cast<int>(std::min<long>(at, 1L << 30));
}

PopupWindows::PopupWindows(const DisplaySettings &s, PopupList &list, GlShared &gl, PopupLimits limits, std::FILE *out,
                           std::FILE *log)
    : s_(s), list_(list), gl_(gl), limits_(limits), out_(out), log_(log)
{
}

void PopupWindows::prepare(PopupWindow &w, std::unique_ptr<Texture> tex, const std::string &name, long colour,
                           const std::string &message, long colour2, const std::string &alerts, int limitimage)
{
  w.tex = std::move(tex);
  w.alerts = alerts.substr(0, kMaxAlerts);
  if (alerts.size() > kMaxAlerts)
    QERROR("a door message has %zu alert letters; the first %zu get icons", alerts.size(), kMaxAlerts);
  w.imageheight =
      limitimage == 0 && w.tex ? static_cast<int>(std::min<unsigned>(w.tex->trueheight, INT_MAX)) : s_.image_height;
  layoutPicture(s_, limits_, w);

  // The font's codes are Latin-1; measuring writes the line breaks into the
  // texts.
  w.name = latin1_from_utf8(std::string_view(name).substr(0, kMaxTextBytes));
  w.message = latin1_from_utf8(std::string_view(message).substr(0, kMaxTextBytes));
  const float wrap = std::max(0.0f, (widthBudget(s_, limits_) - w.column) / s_.font_scale);
  float name_w = 0, name_h = 0, message_w = 0, message_h = 0;
  gl_.fonts.glFontBegin(gl_.fonts.fadefont);
  gl_.fonts.glFontStringSize(w.name, wrap, &name_w, &name_h);
  gl_.fonts.glFontStringSize(w.message, wrap, &message_w, &message_h);
  // The lines below the screen's room are left out: the name's first.
  const auto room = static_cast<std::size_t>(
      std::max(0.0f, (static_cast<float>(limits_.max_height) / s_.font_scale - kGlfLastLine) / kGlfLinePitch + 1));
  const std::size_t name_lines = lineCount(name_h), message_lines = lineCount(message_h);
  if (name_lines + message_lines > room) {
    keepLines(w.name, std::min(name_lines, room));
    keepLines(w.message, room - std::min(name_lines, room));
    gl_.fonts.glFontStringSize(w.name, wrap, &name_w, &name_h);
    gl_.fonts.glFontStringSize(w.message, wrap, &message_w, &message_h);
  }
  gl_.fonts.glFontEnd();

  popupSize(s_, limits_, w, std::max(name_w, message_w), name_h + message_h);
  w.colour = colour;
  w.colour2 = colour2;
  w.frames = 0;
  w.drawcount = 0;
}

bool PopupWindows::fits(const PopupWindow &w) const
{
  std::size_t up = 0;
  for (const auto &p : list_.winlist)
    up += p ? 1 : 0;
  if (up == 0)
    return true;
  // Without stacking the newest replaces the one shown on the next frame.
  if (!s_.stacking)
    return up < 2;
  if (up >= limits_.max_popups)
    return false;
  int x = 0, y = 0;
  findFreePopupSpot(s_, list_, w.height, &x, &y);
  return static_cast<long>(y) + w.height <= limits_.bottom;
}

void PopupWindows::createWindow(PopupWindow &w, std::unique_ptr<Texture> tex, const std::string &name, long colour,
                                const std::string &message, long colour2, const std::string &alerts, int limitimage)
{
  prepare(w, std::move(tex), name, colour, message, colour2, alerts, limitimage);
  open(w);
}

void PopupWindows::open(PopupWindow &w)
{
  std::fprintf(out_, "message %s, alerts: %s\n", utf8_from_latin1(w.message).c_str(), w.alerts.c_str());
  std::fflush(out_);
  findFreePopupSpot(s_, list_, w.height, &w.xPos, &w.yPos);

  QDEBUG(90, "popup %d x %d at %d,%d", w.width, w.height, w.xPos, w.yPos);
  // See-through drawing adds each frame to what the window holds. A new X
  // window holds nothing of the desktop (under a compositor nothing at
  // all), so it starts as a copy of what it covers, taken before it is up.
  QImage beneath;
  if (s_.see_through)
    beneath = screenBeneath(w);
  w.win = std::make_unique<GlWindow>(s_.see_through);
  PopupWindow *record = &w;
  QObject::connect(w.win.get(), &GlWindow::clicked, [record] { record->clicked = true; });
  if (!w.win->open(w.xPos, w.yPos, w.width, w.height)) {
    QERROR("popup at %d,%d (%d x %d): no GL context for its window; it stays undrawn", w.xPos, w.yPos, w.width,
           w.height);
    return;
  }
  if (!beneath.isNull())
    drawBeneath(w, beneath);
  // Their failures are reported by them; the popup shows what did upload.
  gl_.fonts.initWinFont(log_);
  initWinIcons(gl_.icons, log_);
  if (w.tex)
    initTexture(w.tex.get(), gl_.names, log_);
}

namespace {

// The window's projection: origin at the bottom left, one unit a pixel.
void project(const PopupWindow &w)
{
  glViewport(0, 0, w.width, w.height);
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  glOrtho(0, static_cast<float>(w.width), 0, static_cast<float>(w.height), -1, 1);
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
}

}  // namespace

QImage PopupWindows::screenBeneath(const PopupWindow &w)
{
  QScreen *screen = QGuiApplication::screenAt(QPoint(w.xPos, w.yPos));
  if (!screen)
    screen = QGuiApplication::primaryScreen();
  if (!screen)
    return {};
  const QPoint origin = screen->geometry().topLeft();
  const QImage shot = screen->grabWindow(0, w.xPos - origin.x(), w.yPos - origin.y(), w.width, w.height).toImage();
  if (shot.size() != QSize(w.width, w.height)) {
    // Partly off the screen: what is not on it stays black.
    QImage whole(w.width, w.height, QImage::Format_RGB888);
    whole.fill(Qt::black);
    return whole;
  }
  // GL takes rows from the bottom up.
  return shot.convertToFormat(QImage::Format_RGB888).mirrored();
}

void PopupWindows::drawBeneath(PopupWindow &w, const QImage &beneath)
{
  project(w);
  glDisable(GL_BLEND);
  glDisable(GL_TEXTURE_2D);
  // QImage pads its rows to 4 bytes, as GL's default unpacking expects.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glRasterPos2i(0, 0);
  glDrawPixels(w.width, w.height, GL_RGB, GL_UNSIGNED_BYTE, beneath.constBits());
  glFlush();
}

namespace {

void textColour(long colour)
{
  const auto c = static_cast<unsigned long>(colour);
  glColor4f(static_cast<float>((c >> 16) & 0xff) / 255.0f, static_cast<float>((c >> 8) & 0xff) / 255.0f,
            static_cast<float>(c & 0xff) / 255.0f, 1.0f);
}

// A textured square or rectangle: (s, t) = (1, 1) at top right, (0, 0) at
// bottom left.
void quad(float left, float top, float right, float bottom)
{
  glBegin(GL_TRIANGLE_STRIP);
  glTexCoord2f(1, 1);
  glVertex2f(right, top);
  glTexCoord2f(0, 1);
  glVertex2f(left, top);
  glTexCoord2f(1, 0);
  glVertex2f(right, bottom);
  glTexCoord2f(0, 0);
  glVertex2f(left, bottom);
  glEnd();
}

void repeatWrap()
{
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
}

}  // namespace

void PopupWindows::renderTag(PopupWindow &w)
{
  if (!w.win || !w.win->makeCurrent())
    return;
  if (!s_.see_through)
    glClear(GL_COLOR_BUFFER_BIT);

  const auto height = static_cast<float>(w.height);
  project(w);

  if (s_.see_through) {
    std::fputs("\tglEnable(GL_BLEND)-1\n", log_);
    std::fflush(log_);
    glEnable(GL_BLEND);
    // A colour's alpha is the weight of what the window shows already:
    // alpha 0 draws the new colour fully, alpha 1 leaves the window as it was.
    glBlendFunc(GL_ONE_MINUS_SRC_ALPHA, GL_SRC_ALPHA);
  }

  float a = 0;
  if (w.frames < 1 && s_.fading)
    a = std::max(0.0f, (0.9f - w.frames) / (1.0f - w.frames));

  const float column = w.column;
  const float imageheight = static_cast<float>(w.imageheight);
  if (w.tex) {
    glBindTexture(GL_TEXTURE_2D, w.tex->texID);
    repeatWrap();
    glColor4f(1, 1, 1, a);
    quad(0, height, column, height - imageheight);
    glBindTexture(GL_TEXTURE_2D, 0);
  }

  if (!w.alerts.empty()) {
    const float side = w.icon_side;
    const float top = height - (w.tex ? imageheight : 0.0f);
    for (std::size_t i = 0; i < w.alerts.size(); ++i) {
      // A letter without an icon draws its square with whatever is bound.
      if (const Texture *icon = gl_.icons.icon(w.alerts[i])) {
        glBindTexture(GL_TEXTURE_2D, icon->texID);
        repeatWrap();
      }
      glColor4f(1, 1, 1, a);
      const float left = static_cast<float>(i) * side;
      quad(left, top, left + side, top - side);
      glBindTexture(GL_TEXTURE_2D, 0);
    }
  }

  const float passes = 1.5f * static_cast<float>(s_.font_fade);
  if (!(s_.see_through && s_.fading && static_cast<float>(w.drawcount) >= passes)) {
    ++w.drawcount;
    glPushMatrix();
    gl_.fonts.glFontBegin(passes > static_cast<float>(w.drawcount) ? gl_.fonts.fadefont : gl_.fonts.opaqfont);
    glTranslatef(column + static_cast<float>(s_.font_pad), height, 0);
    glScalef(s_.font_scale, s_.font_scale, 1);
    float x = 0, y = 0, z = 0;
    textColour(w.colour);
    gl_.fonts.glFontTextOut(w.name, &x, &y, &z);
    textColour(w.colour2);
    gl_.fonts.glFontTextOut(w.message, &x, &y, &z);
    gl_.fonts.glFontEnd();
    glPopMatrix();
  }

  glFinish();
  w.win->present();
  glFlush();
}

}  // namespace popup
