#include "popups.h"

#include <GL/gl.h>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <algorithm>

#include "quill/qc.h"
#include "textures.h"

namespace popup {

float columnWidth(const PopupWindow &w)
{
  if (w.tex)
    return static_cast<float>(w.imageheight) * w.tex->aspectratio;
  return w.alerts.empty() ? 0.0f : static_cast<float>(w.imageheight);
}

void popupSize(const DisplaySettings &s, PopupWindow &w, float text_width, float text_height)
{
  const float column = columnWidth(w);
  w.width = static_cast<int>(static_cast<float>(s.font_pad) + column + text_width * s.font_scale);
  const float picture = w.tex ? static_cast<float>(w.imageheight) : 0.0f;
  const float icons = w.alerts.empty() ? 0.0f : column / static_cast<float>(std::max<std::size_t>(w.alerts.size(), 2));
  const float text = text_height * s.font_scale;
  w.height = static_cast<int>(picture + icons > text ? picture + icons : text);
  // A window cannot be empty, and a popup of height 0 would hold the stack
  // search on one spot for ever.
  w.width = std::max(w.width, 1);
  w.height = std::max(w.height, 1);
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

PopupWindows::PopupWindows(const DisplaySettings &s, PopupList &list, GlShared &gl, std::FILE *out, std::FILE *log)
    : s_(s), list_(list), gl_(gl), out_(out), log_(log)
{
}

void PopupWindows::createWindow(PopupWindow &w, std::unique_ptr<Texture> tex, const std::string &name, long colour,
                                const std::string &message, long colour2, const std::string &alerts, int limitimage)
{
  w.tex = std::move(tex);
  w.alerts = alerts;
  w.imageheight = limitimage == 0 && w.tex ? static_cast<int>(w.tex->trueheight) : s_.image_height;
  const float column = columnWidth(w);

  // Measuring writes the line breaks into the texts.
  w.name = name;
  w.message = message;
  float name_w = 0, name_h = 0, message_w = 0, message_h = 0;
  const float wrap = (static_cast<float>(s_.width_budget) - column) / s_.font_scale;
  gl_.fonts.glFontBegin(gl_.fonts.fadefont);
  gl_.fonts.glFontStringSize(w.name, wrap, &name_w, &name_h);
  gl_.fonts.glFontStringSize(w.message, wrap, &message_w, &message_h);
  gl_.fonts.glFontEnd();

  std::fprintf(out_, "message %s, alerts: %s\n", w.message.c_str(), w.alerts.c_str());
  std::fflush(out_);

  popupSize(s_, w, std::max(name_w, message_w), name_h + message_h);
  findFreePopupSpot(s_, list_, w.height, &w.xPos, &w.yPos);
  w.colour = colour;
  w.colour2 = colour2;
  w.frames = 0;
  w.drawcount = 0;

  // See-through drawing adds each frame to what the window shows: one
  // buffer. Opaque drawing clears and swaps.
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

  const float column = columnWidth(w);
  const float imageheight = static_cast<float>(w.imageheight);
  if (w.tex) {
    glBindTexture(GL_TEXTURE_2D, w.tex->texID);
    repeatWrap();
    glColor4f(1, 1, 1, a);
    quad(0, height, column, height - imageheight);
    glBindTexture(GL_TEXTURE_2D, 0);
  }

  if (!w.alerts.empty()) {
    const float side = (w.tex ? column : imageheight) / static_cast<float>(std::max<std::size_t>(w.alerts.size(), 2));
    const float top = height - (w.tex ? imageheight : 0.0f);
    const std::string &letters = gl_.icons.icons ? *gl_.icons.icons : std::string();
    for (std::size_t i = 0; i < w.alerts.size(); ++i) {
      // A letter without an icon draws its square with whatever is bound.
      const std::size_t j = letters.find(w.alerts[i]);
      if (j != std::string::npos && j < gl_.icons.tx.size()) {
        glBindTexture(GL_TEXTURE_2D, gl_.icons.tx[j]->texID);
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
