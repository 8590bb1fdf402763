// Family names and speeds: the one thing the simulator takes from the door's
// reader driver. Which device type names exist, which family each one means
// and the speed a reader of the family runs at out of the box are settings
// the door and the simulator must agree on, so they come from the driver's
// family registry; the simulator finds its own mode for a family by the
// family's name there. Everything about the wire stays the simulator's own
// (see readersim.h).
#include <cctype>
#include <cstring>
#include <string>

#include "entravo/mifare/family.h"
#include "readersim.h"

namespace readersim {

namespace {

// The simulator's modes by the registry's name of the family they play.
struct Mode {
  const char *family_key;
  Family family;
};

constexpr Mode kModes[] = {
    {"HY805", Family::HY805},   {"SL500", Family::SL500},   {"TE5000", Family::TE5000},
    {"CN5600", Family::CN5600}, {"EL3000", Family::EL3000}, {"WIEGAND", Family::Wiegand},
    {"ASCII", Family::ASCII},   {"BINARY", Family::Binary}, {"PCSC", Family::PCSC},
};

const ReaderFamily &registered(Family family)
{
  for (const Mode &m : kModes)
    if (m.family == family)
      return *family_named(m.family_key);
  return *family_named(kModes[0].family_key);
}

}  // namespace

std::optional<Family> family_from_name(std::string_view name)
{
  std::string upper(name);
  for (char &c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const ReaderFamily *found = family_named(upper);
  if (!found)
    return std::nullopt;
  for (const Mode &m : kModes)
    if (std::strcmp(m.family_key, family_key(*found)) == 0)
      return m.family;
  return std::nullopt;
}

const char *family_name(Family family) { return family_key(registered(family)); }

int default_speed(Family family) { return registered(family).default_baud; }

}  // namespace readersim
