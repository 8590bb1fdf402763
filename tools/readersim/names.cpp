// Family names and speeds: the one thing the simulator takes from the door's
// reader driver. Which device type names exist, which family each one means
// and the speed a reader of the family runs at out of the box are settings
// the door and the simulator must agree on, so they come from the driver's
// family registry. Everything about the wire stays the simulator's own (see
// readersim.h).
#include <cctype>
#include <cstring>
#include <string>

#include "entravo/mifare/family.h"
#include "readersim.h"

namespace readersim {

namespace {

struct ModeOf {
  Family family;
  readermode_t mode;
};

constexpr ModeOf kModes[] = {
    {Family::HY805, HengYu805},    {Family::SL500, SL500},          {Family::TE5000, CV5600},
    {Family::CN5600, CN5600},      {Family::EL3000, EL3000},        {Family::Wiegand, WEIGAND26},
    {Family::ASCII, ASCII_READER}, {Family::Binary, BINARY_READER},
};

const ReaderFamily &registered(Family family)
{
  for (const ModeOf &m : kModes)
    if (m.family == family)
      return *family_of(m.mode);
  return *family_of(kModes[0].mode);
}

}  // namespace

std::optional<Family> family_from_name(std::string_view name)
{
  std::string upper(name);
  for (char &c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const ReaderFamily *found = find_device_type(upper).family;
  for (const ModeOf &m : kModes)
    if (found && m.mode == found->mode)
      return m.family;
  return std::nullopt;
}

const char *family_name(Family family)
{
  // The device type that bears the family's own name where there is one
  // ("WIEGAND" rather than the older spelling "WEIGAND"); the EL3000 family
  // shows itself as TE3000, which is no device type, so its first one.
  const ReaderFamily &f = registered(family);
  for (const DeviceType &t : f.types)
    if (t.name && std::strcmp(t.name, f.name) == 0)
      return t.name;
  return f.types[0].name;
}

int default_speed(Family family) { return registered(family).default_baud; }

}  // namespace readersim
