#include "run_file.h"

#include "quilldb/shellconf.h"
#include "settings.h"

namespace {

// A file name as one shell word, whatever it holds.
std::string quoted(const std::string &name)
{
  std::string out = "'";
  for (char c : name)
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::optional<std::string> frontEndLine(const Places &places, const std::string &name)
{
  if (name.empty() || name.find('/') != std::string::npos)
    return std::nullopt;
  for (const std::string &folder : places.programFolders()) {
    if (!fileExists(folder + name))
      continue;
    // Beside the run file: found from the run file's own place, so that the
    // folder may move; elsewhere by its whole path.
    const std::string program =
        folder == places.data_dir ? "\"$(dirname \"$0\")\"/" + quoted(name) : quoted(folder + name);
    return program + " \"$@\"";
  }
  return std::nullopt;
}

std::optional<std::string> knownFrontEndLine(const Places &places)
{
  for (const char *known : {"quillfrontend", "velmora"})
    if (auto line = frontEndLine(places, known))
      return line;
  return std::nullopt;
}

std::string runFileText(const std::string &start_line)
{
  return "#!/bin/sh\n"
         "# Enter commands to run velmora here\n" +
         start_line +
         "\n"
         "# End commands here\n"
         "echo '$$finished$$'\n";
}

std::optional<std::string> writeRunFile(const Places &places, const std::string &start_line)
{
  return shellconf::write_file_atomic(places.runFile(), runFileText(start_line), 0755);
}
