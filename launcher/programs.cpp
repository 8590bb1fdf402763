/*
 * Turns a managedprogram row into the command that starts it: the file is path joined to
 * executable, and the argument text is split into words without a shell. The station is always
 * appended as "-v" "stationid=<id>". It also recognises front-end executables by name and reads
 * libpq's "t"/"f" truth values, where a NULL column counts as false for one reader and true for
 * the other.
 */
#include "programs.h"

#include <cctype>
#include <filesystem>

namespace {

// Lowers the text byte by byte; the cast to unsigned char keeps bytes above 127 out of tolower's
// negative, undefined range.
std::string lower(std::string s)
{
  for (char &c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

bool isFrontEnd(const std::string &executable)
{
  const std::string l = lower(executable);
  for (const char *windows : {"quillfrontend.exe", "run.bat", "velmora.exe"})
    if (l.find(windows) != std::string::npos)
      return true;
  // The Linux names must be the whole file name, so "/opt/bin/velmora" matches and "velmora2" does
  // not.
  const std::string base = std::filesystem::path(l).filename().string();
  return base == "quillfrontend" || base == "run.sh" || base == "velmora";
}

QStringList splitArguments(const QString &arguments)
{
  QStringList out;
  QString word;
  bool in_word = false;
  QChar quote;  // the quote we are inside, or none
  for (const QChar c : arguments) {
    if (quote == u'\'') {
      if (c == u'\'')
        quote = QChar();
      else
        word += c;
      continue;
    }
    if (quote == u'"') {
      if (c == u'"')
        quote = QChar();
      else
        word += c;
      continue;
    }
    if (c == u'\'' || c == u'"') {
      // Opening a quote already begins a word, so '' or "" still gives one empty argument, and a"b
      // c"d gives the single word "ab cd".
      quote = c;
      in_word = true;  // '' is an empty argument
    } else if (c.isSpace()) {
      if (in_word)
        out << word;
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word)
    out << word;
  return out;
}

ProgramCommand commandFor(const ProgramRow &program, const std::string &stationid, bool withArguments)
{
  ProgramCommand c;
  const QString file = QString::fromStdString(program.path + program.executable);
  const QString station = QString::fromStdString(stationid);
  c.program = file;
  c.display = QStringLiteral("\"") + file + QStringLiteral("\" ");
  if (withArguments) {
    const QString args = QString::fromStdString(program.arguments);
    c.arguments = splitArguments(args);
    c.display += args + QStringLiteral(" ");
  }
  // The station pair is added even when the arguments are left out, so a started program always
  // receives its station.
  c.arguments << QStringLiteral("-v") << QStringLiteral("stationid=") + station;
  c.display += QStringLiteral("-v stationid=") + station;
  return c;
}

bool readsAsOne(const std::optional<std::string> &value) { return value && *value == "t"; }

bool readsAsNonZero(const std::optional<std::string> &value) { return !value || *value != "f"; }
