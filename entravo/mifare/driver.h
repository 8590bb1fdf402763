// What the reader core and the family files share beyond the family
// interface: console output, the log macros of the driver, identifier
// helpers. Not for the door's other modules (they use reader.h).
#pragma once

#include <cstdarg>
#include <cstdio>
#include <span>
#include <string>

#include "entravo/mifare/family.h"
#include "quill/qcdebug.h"

// printf to standard output and flush (our own formats only).
void out(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Raw bytes to standard output, flushed.
void out_bytes(const void *bytes, std::size_t n);

// Debug lines of the driver: off in the installer's report mode.
#define RDEBUG(r, level, ...)     \
  do {                            \
    if ((r).debugmsgs)            \
      QDEBUG(level, __VA_ARGS__); \
  } while (0)
#define RERROR(r, ...)     \
  do {                     \
    if ((r).debugmsgs)     \
      QERROR(__VA_ARGS__); \
  } while (0)

// "Mx"/"Mv"/"M?" + lower-case hex of the bytes.
std::string hex_identifier(const char *prefix, std::span<const std::uint8_t> bytes);

// The identifier formats come from the settings and reach printf, so only
// formats whose conversions match the arguments the driver passes are taken;
// the 64-bit conversions of the Windows runtime ("%I64u" and its kin) are
// turned into the portable ones.
enum class FormatKind { Munge, Ascii, Wiegand };
// The checked printf format, or nothing with why set.
bool translate_format(FormatKind kind, const std::string &in, std::string &out, std::string &why);

// printf with a format that translate_format accepted for these arguments.
template <typename... Args>
std::string format_checked(const std::string &format, Args... args)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  int n = std::snprintf(nullptr, 0, format.c_str(), args...);
  std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  if (n > 0)
    std::snprintf(text.data(), text.size() + 1, format.c_str(), args...);
#pragma GCC diagnostic pop
  return text;
}
