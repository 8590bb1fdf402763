#include "devicefile.h"

std::string device_file_name(std::string_view prefix, const char *device)
{
  std::string_view dev = device ? std::string_view(device) : std::string_view("(null)");
  std::string name(prefix);
  name += dev.substr(0, 80);
  name += ".txt";
  for (char &c : name)
    if (c == '/' || c == ':' || c == '\\')
      c = '_';
  return name;
}
