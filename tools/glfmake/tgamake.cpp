// tgamake: makes the popup notifier's default alert icons, one 24-bit TGA
// file per alert letter: the letter in white on a rounded square of the
// alert's colour.
//
//   tgamake OUTDIR LETTER...      writes OUTDIR/alert_<lower-case letter>.tga
#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <string>

#include "tga.h"

namespace {

constexpr int kSide = 64;

// The alert letters of the reference database's swipe decision.
QColor colour_of(char letter)
{
  switch (letter) {
    case 'U':
      return QColor(0xE0, 0x7B, 0x00);  // unknown card
    case 'M':
      return QColor(0x7B, 0x3F, 0xA0);  // no membership
    case 'S':
      return QColor(0xC6, 0x28, 0x28);  // suspended
    case 'N':
      return QColor(0x15, 0x65, 0xC0);  // not yet valid
    case 'E':
      return QColor(0x8E, 0x24, 0x24);  // expired
    case 'L':
      return QColor(0x54, 0x5B, 0x64);  // door locked
    default:
      return QColor(0x00, 0x79, 0x6B);
  }
}

}  // namespace

int main(int argc, char **argv)
{
  if (argc < 3) {
    std::fprintf(stderr, "usage: tgamake OUTDIR LETTER...\n");
    return 2;
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  if (!QDir().mkpath(QString::fromLocal8Bit(argv[1]))) {
    std::fprintf(stderr, "tgamake: cannot make %s\n", argv[1]);
    return 1;
  }
  for (int i = 2; i < argc; ++i) {
    const char letter = argv[i][0];
    QImage image(kSide, kSide, QImage::Format_RGB888);
    image.fill(Qt::black);
    {
      QPainter p(&image);
      p.setRenderHint(QPainter::Antialiasing);
      QPainterPath square;
      square.addRoundedRect(QRectF(2, 2, kSide - 4, kSide - 4), 10, 10);
      p.fillPath(square, colour_of(letter));
      QFont font("DejaVu Sans");
      font.setPixelSize(kSide * 5 / 8);
      font.setBold(true);
      p.setFont(font);
      p.setPen(Qt::white);
      p.drawText(QRect(0, 0, kSide, kSide), Qt::AlignCenter, QString(QChar(letter)));
    }
    // TGA rows go bottom first: the first row is drawn at t = 0, the
    // bottom of the icon's square.
    std::vector<unsigned char> rgb;
    rgb.reserve(kSide * kSide * 3);
    for (int row = kSide - 1; row >= 0; --row) {
      const uchar *line = image.constScanLine(row);
      rgb.insert(rgb.end(), line, line + kSide * 3);
    }
    const std::vector<unsigned char> bytes = popup::tga_encode_rgb(kSide, kSide, rgb);
    const std::string name =
        std::string(argv[1]) + "/alert_" + static_cast<char>(std::tolower(static_cast<unsigned char>(letter))) + ".tga";
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
      std::fprintf(stderr, "tgamake: cannot write %s\n", name.c_str());
      return 1;
    }
  }
  return 0;
}
