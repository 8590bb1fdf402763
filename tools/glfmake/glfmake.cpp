// glfmake: makes a GLF bitmap font for the popup notifier from a TrueType
// font, rendered with Qt.
//
//   glfmake FONT.ttf PIXEL_SIZE OUT.glf
//
// Characters 32 to 255 (Latin-1; 127 to 159, DEL and the control codes,
// get empty records), antialiased, each in its own cell with a margin of
// empty texels (processing widens glyphs by one texel); luminance and alpha
// both carry the coverage, so a glyph is drawn in the text colour whether the
// popup blends or not. A glyph cell is 2.4 font units high, which a line
// pitch of 2.5 units keeps apart.
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "glf.h"

namespace {

constexpr int kFirst = 32, kLast = 255;
// DEL and the C1 control codes: no glyph.
bool control(int c) { return c >= 127 && c < 160; }
constexpr int kMargin = 2;  // empty texels around each glyph
constexpr int kTexWidth = 512;
constexpr float kCellUnits = 2.4f;  // glyph cell height in font units

int next_power_of_two(int n)
{
  int p = 1;
  while (p < n)
    p *= 2;
  return p;
}

}  // namespace

int main(int argc, char **argv)
{
  if (argc != 4 || std::atoi(argv[2]) < 4 || std::atoi(argv[2]) > 200) {
    std::fprintf(stderr, "usage: glfmake FONT.ttf PIXEL_SIZE(4..200) OUT.glf\n");
    return 2;
  }
  // Rendering needs no desktop.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);

  const int id = QFontDatabase::addApplicationFont(QString::fromLocal8Bit(argv[1]));
  const QStringList families = id < 0 ? QStringList() : QFontDatabase::applicationFontFamilies(id);
  if (families.isEmpty()) {
    std::fprintf(stderr, "glfmake: cannot read the font %s\n", argv[1]);
    return 1;
  }
  QFont font(families.first());
  font.setPixelSize(std::atoi(argv[2]));
  font.setStyleStrategy(QFont::PreferAntialias);
  font.setHintingPreference(QFont::PreferFullHinting);
  const QFontMetrics fm(font);
  const int cell_h = fm.ascent() + fm.descent();
  const float px_per_unit = static_cast<float>(cell_h) / kCellUnits;

  // Cells left to right, row after row.
  struct Cell {
    int x, y, advance;
  };
  std::vector<Cell> cells;
  int x = 0, y = 0;
  for (int c = kFirst; c <= kLast; ++c) {
    if (control(c)) {
      cells.push_back({0, 0, -1});
      continue;
    }
    const int advance = fm.horizontalAdvance(QChar(c));
    const int w = advance + 2 * kMargin;
    if (x + w > kTexWidth) {
      x = 0;
      y += cell_h + 2 * kMargin;
    }
    cells.push_back({x, y, advance});
    x += w;
  }
  const int tex_h = next_power_of_two(y + cell_h + 2 * kMargin);

  QImage image(kTexWidth, tex_h, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    QPainter p(&image);
    p.setFont(font);
    p.setPen(Qt::white);
    p.setRenderHint(QPainter::TextAntialiasing);
    for (int c = kFirst; c <= kLast; ++c) {
      const Cell &cell = cells[static_cast<std::size_t>(c - kFirst)];
      if (cell.advance < 0)
        continue;
      p.drawText(cell.x + kMargin, cell.y + kMargin + fm.ascent(), QString(QChar(c)));
    }
  }

  popup::GlfFont glf;
  glf.tex_width = kTexWidth;
  glf.tex_height = tex_h;
  glf.first_code = kFirst;
  glf.last_code = kLast;
  for (const Cell &cell : cells) {
    popup::GlfChar ch;
    if (cell.advance < 0) {
      glf.chars.push_back(ch);  // all zero: neither drawn nor advanced
      continue;
    }
    ch.dx = static_cast<float>(cell.advance) / px_per_unit;
    ch.dy = kCellUnits;
    ch.tx1 = static_cast<float>(cell.x + kMargin) / kTexWidth;
    ch.tx2 = static_cast<float>(cell.x + kMargin + cell.advance) / kTexWidth;
    ch.ty1 = static_cast<float>(cell.y + kMargin) / static_cast<float>(tex_h);
    ch.ty2 = static_cast<float>(cell.y + kMargin + cell_h) / static_cast<float>(tex_h);
    glf.chars.push_back(ch);
  }
  // First texel row = t 0 = the top of the image: glyph tops have the
  // smaller t, as the text output maps them.
  std::vector<unsigned char> texels;
  texels.reserve(static_cast<std::size_t>(kTexWidth) * tex_h * 2);
  for (int row = 0; row < tex_h; ++row)
    for (int col = 0; col < kTexWidth; ++col) {
      const auto coverage = static_cast<unsigned char>(qAlpha(image.pixel(col, row)));
      texels.push_back(coverage);
      texels.push_back(coverage);
    }

  const std::vector<unsigned char> bytes = popup::glf_serialize(glf, texels);
  std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "glfmake: cannot write %s\n", argv[3]);
    return 1;
  }
  return 0;
}
