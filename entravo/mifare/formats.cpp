// The configured identifier formats. They come from the configuration and
// reach printf, so only formats whose conversions match the arguments the
// driver passes are taken; the 64-bit conversions of the Windows runtime
// ("%I64u" and its kin) are turned into the portable ones.
#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstring>
#include <string>
#include <vector>

#include "entravo/mifare/driver.h"

namespace {

enum class Arg { Int, Int64, String };

const char *portable64(char conv)
{
  switch (conv) {
    case 'u':
      return PRIu64;
    case 'd':
      return PRId64;
    case 'i':
      return PRIi64;
    case 'x':
      return PRIx64;
    case 'X':
      return PRIX64;
    case 'o':
      return PRIo64;
    default:
      return nullptr;
  }
}

bool int_conversion(char c) { return c == 'd' || c == 'i' || c == 'u' || c == 'x' || c == 'X' || c == 'o'; }

// No card number needs a wider field: a width in the millions would make
// every identifier megabytes long (and one past INT_MAX makes printf fail).
constexpr int kMaxFieldWidth = 100;

// Copies the digits of a width or precision at in[j] to piece; false when they
// give more than kMaxFieldWidth.
bool take_field_width(const std::string &in, std::size_t &j, std::string &piece)
{
  int value = 0;
  while (j < in.size() && std::isdigit(static_cast<unsigned char>(in[j]))) {
    value = std::min(value * 10 + (in[j] - '0'), kMaxFieldWidth + 1);
    piece += in[j++];
  }
  return value <= kMaxFieldWidth;
}

// Parses a format: literal text is copied, "%%" kept, each conversion checked
// and rewritten. The conversions found go to args.
bool parse(const std::string &in, std::string &out, std::vector<Arg> &args, std::string &why)
{
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 < in.size() && in[i + 1] == '%') {
      out += "%%";
      ++i;
      continue;
    }
    std::string piece = "%";
    std::size_t j = i + 1;
    while (j < in.size() && std::strchr("-+ #0", in[j]) && in[j] != '\0')
      piece += in[j++];
    bool narrow = take_field_width(in, j, piece);
    if (j < in.size() && in[j] == '.') {
      piece += in[j++];
      narrow = take_field_width(in, j, piece) && narrow;
    }
    if (!narrow) {
      why = "a width or precision over " + std::to_string(kMaxFieldWidth) + " is more than any card number needs";
      return false;
    }
    if (j < in.size() && in[j] == '*') {
      why = "a '*' width or precision takes an argument the reader does not give";
      return false;
    }
    if (j >= in.size()) {
      why = "it ends inside a conversion";
      return false;
    }
    // The length: Windows "I64", or the C spellings of a 64-bit integer.
    bool wide = false;
    if (in.compare(j, 3, "I64") == 0) {
      wide = true;
      j += 3;
    } else if (in.compare(j, 2, "ll") == 0) {
      wide = true;
      j += 2;
    } else if (in[j] == 'l') {
      wide = true;
      j += 1;
    }
    if (j >= in.size()) {
      why = "it ends inside a conversion";
      return false;
    }
    char conv = in[j];
    if (conv == 'n') {
      why = "%n is never allowed";
      return false;
    }
    if (wide && portable64(conv)) {
      out += piece + portable64(conv);
      args.push_back(Arg::Int64);
    } else if (!wide && int_conversion(conv)) {
      out += piece + conv;
      args.push_back(Arg::Int);
    } else if (!wide && conv == 's') {
      out += piece + conv;
      args.push_back(Arg::String);
    } else {
      why = std::string("the conversion \"") + in.substr(i, j - i + 1) + "\" is not one the reader's values fit";
      return false;
    }
    i = j;
  }
  return true;
}

}  // namespace

bool translate_format(FormatKind kind, const std::string &in, std::string &out, std::string &why)
{
  std::vector<Arg> args;
  if (!parse(in, out, args, why))
    return false;
  std::vector<Arg> expected;
  const char *wanted = "";
  switch (kind) {
    case FormatKind::Munge:
      expected = {Arg::Int64};
      wanted = "exactly one 64-bit number conversion such as %I64u or %010I64u";
      break;
    case FormatKind::Ascii:
      expected = {Arg::String};
      wanted = "exactly one %s conversion";
      break;
    case FormatKind::Wiegand:
      expected = {Arg::Int, Arg::Int64};
      wanted =
          "an int conversion (the bit count) then a 64-bit number conversion, such as W%02d-%010I64u, "
          "or MX6 or MX8";
      break;
  }
  if (args != expected) {
    why = std::string("it needs ") + wanted;
    return false;
  }
  return true;
}
