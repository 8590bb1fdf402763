/*
 * Turns queued receipt text into one printer byte per character and builds ESC/POS documents from
 * queue rows, plus the test and drawer pages. receiptBytes() maps each character through
 * byte_of(). batchDocument() puts the paper sequence before each receipt and a cut at its markers
 * or its end. Each document built here starts with RECEIPT_PAPER.
 */
#include "escpos.h"

#include <QStringDecoder>

#include <algorithm>

namespace {

// The Windows-1252 letters between 0x80 and 0x9F, by their byte.
constexpr char32_t kCp1252[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                  0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                  0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                  0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Characters up to 0xFF pass as their own byte, so the table's zero entries can never match. A
// character found at table index i becomes byte 0x80 + i.
char byte_of(char32_t c)
{
  if (c <= 0xFF)
    return static_cast<char>(c);
  const auto *at = std::find(std::begin(kCp1252), std::end(kCp1252), c);
  if (at != std::end(kCp1252))
    return static_cast<char>(0x80 + (at - std::begin(kCp1252)));
  return '?';
}

constexpr const char *kTestText =
    "\nThis is a test print.\nIf you can read this then the printer is working correctly and should "
    "work for receipt printing.\nAt the end of this printout the receipt printer should automatically "
    "cut the paper if it has this functionality.\n\n\n";

std::string drawer()
{
  return std::string(escpos::RECEIPT_PAPER) + std::string(escpos::DRAWER_PIN2) + std::string(escpos::DRAWER_PIN5);
}

}  // namespace

std::string receiptBytes(std::string_view text)
{
  // Stateless, so the single decode call covers the whole text and hasError() reports any invalid
  // byte in it; invalid UTF-8 goes out unchanged.
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString decoded = utf8.decode(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())));
  if (utf8.hasError())
    return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (char32_t c : decoded.toUcs4())
    out += byte_of(c);
  return out;
}

int replaceCutMarkers(std::string &bytes)
{
  int n = 0;
  // The search resumes after the inserted CUT, so a replacement is never scanned again. Marker and
  // cut are both four bytes long.
  for (std::size_t at = bytes.find(escpos::CUT_MARKER); at != std::string::npos;
       at = bytes.find(escpos::CUT_MARKER, at + escpos::CUT.size())) {
    bytes.replace(at, escpos::CUT_MARKER.size(), escpos::CUT);
    ++n;
  }
  return n;
}

std::string batchDocument(const std::vector<quilldb::QueueRow> &rows)
{
  std::string document;
  bool drawer_opened = false;
  for (const quilldb::QueueRow &row : rows) {
    // Device 1 rows are receipts and device 2 rows the drawer; rows with any other device add
    // nothing. The drawer bytes go where the first drawer row stands.
    if (row.device == 1) {
      std::string bytes = receiptBytes(row.command);
      const bool marked = replaceCutMarkers(bytes) > 0;
      document += escpos::RECEIPT_PAPER;
      document += bytes;
      if (!marked)
        document += escpos::CUT;
    } else if (row.device == 2 && !drawer_opened) {
      document += drawer();
      drawer_opened = true;
    }
  }
  return document;
}

std::string testPage() { return std::string(escpos::RECEIPT_PAPER) + kTestText + std::string(escpos::CUT); }

std::string drawerPage() { return drawer(); }
