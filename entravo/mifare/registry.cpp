// The family registry: every reader family in one list. Each family's row
// (its mifare_devicetype names, its place in a scan, its line speed, its
// framing and its operations) is defined in its own file; a new family is
// its file pair and one line here.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "entravo/mifare/family.h"
#include "entravo/mifare/family_ascii.h"
#include "entravo/mifare/family_cv.h"
#include "entravo/mifare/family_hy805.h"
#include "entravo/mifare/family_pcsc.h"
#include "entravo/mifare/family_sl500.h"
#include "entravo/mifare/family_wiegand.h"

namespace {

// In the order their device types are listed to the user.
const ReaderFamily *const kFamilies[] = {
    &hy805::family, &sl500::family, &ascii::text_family,   &wiegand::family, &cv::te5000,
    &cv::cn5600,    &cv::el3000,    &ascii::binary_family, &pcsc::family,
};

}  // namespace

// The span views the static list, so it stays valid for the whole run and keeps the list's order.
std::span<const ReaderFamily *const> reader_families() { return kFamilies; }

FoundType find_device_type(std::string_view name)
{
  // Families are searched in list order and each family's types in turn, so the first match wins;
  // entries without a name are skipped, and an unknown name gives a value-initialised FoundType
  // whose family is what family_named hands back.
  for (const ReaderFamily *f : kFamilies)
    for (const DeviceType &t : f->types)
      if (t.name && name == t.name)
        return {f, &t};
  return {};
}

const ReaderFamily *family_named(std::string_view device_type) { return find_device_type(device_type).family; }

// The key is the type named exactly like the family itself; when there is none, the first type's
// name is used, so every family needs at least one type.
const char *family_key(const ReaderFamily &family)
{
  for (const DeviceType &t : family.types)
    if (t.name && std::strcmp(t.name, family.name) == 0)
      return t.name;
  return family.types[0].name;
}

std::vector<const ReaderFamily *> probe_order()
{
  std::vector<const ReaderFamily *> tried;
  // Only families with a positive probe_rank take part in a scan; a rank of 0 or below keeps a
  // family out of it.
  for (const ReaderFamily *f : kFamilies)
    if (f->probe_rank > 0)
      tried.push_back(f);
  // Sorted by ascending rank; std::sort is not stable, so families with equal ranks may come out
  // in either order.
  std::sort(tried.begin(), tried.end(), [](auto *a, auto *b) { return a->probe_rank < b->probe_rank; });
  return tried;
}

// --- protocol facts ---------------------------------------------------------------

std::uint8_t xorsum(std::span<const std::uint8_t> bytes)
{
  std::uint8_t x = 0;
  // XOR of every byte; an empty span gives 0, and {0x01, 0x02, 0x04} gives 0x07.
  for (std::uint8_t b : bytes)
    x ^= b;
  return x;
}

// Each row pairs a line speed with the per-byte read time-out in ms that settings take as
// waitratio; speed_index gives the row, so 9600 is index 4 with 15 ms.
const LineSpeed bauds[11] = {
    {115200, 2}, {57600, 3},  {38400, 4}, {19200, 8}, {9600, 15},  {4800, 29},
    {2400, 57},  {1200, 113}, {600, 226}, {300, 451}, {110, 1801},
};

int speed_index(int baud)
{
  // Only an exact match counts: 9600 gives 4, 9601 gives -1, which the settings treat as the
  // family's own speed.
  for (int i = 0; i < 11; ++i)
    if (bauds[i].baud == baud)
      return i;
  return -1;
}

const char *io_error_text(int error)
{
  // kHangup (-1) cannot clash with errno values, which are positive; an error outside the table
  // gives nullptr.
  switch (error) {
    case Reader::kHangup:
      return "e-EOF!";
    case EACCES:
    case EPERM:
      return "e-ADEN!";
    case ENOMEM:
      return "e-NEM";
    case ENODEV:
    case ENXIO:
      return "e-INVD!";
    case EIO:
      return "e-GENF!";
    case EPIPE:
      return "e-PIPE";
    case EAGAIN:
      return "e-IOP";
    case EFAULT:
      return "e-BUF";
    case ENOSPC:
    case EDQUOT:
      return "e-NEQ";
    default:
      return nullptr;
  }
}

std::string io_error_line(int error)
{
  if (const char *text = io_error_text(error))
    return text;
  // An error with no short text is shown by number, so 999 becomes "ERR# 999".
  return "ERR# " + std::to_string(static_cast<unsigned long>(error));
}

std::string opening_text(std::string_view device) { return "Opening comm device " + std::string(device) + "\n"; }

std::string open_failure_text(platform::SerialPort::OpenStage stage, std::string_view device)
{
  switch (stage) {
    case platform::SerialPort::OpenStage::Ok:
      return {};
    case platform::SerialPort::OpenStage::Open:
      return "Failed to open comm device " + std::string(device);
    case platform::SerialPort::OpenStage::GetState:
      return "Can't get state!";
    case platform::SerialPort::OpenStage::SetState:
      return "Can't set state!";
  }
  // Reached only for a stage value outside the enum's cases.
  return {};
}

std::string open_failure_reason(platform::SerialPort::OpenStage stage, std::string_view device, int error)
{
  using Stage = platform::SerialPort::OpenStage;
  if (stage == Stage::Ok)
    return {};
  // Only the Open stage blames the port itself; GetState and SetState both mean the device opened
  // but would not act as a serial port.
  std::string why = stage == Stage::Open ? "cannot open the reader's port " + std::string(device)
                                         : "cannot set up " + std::string(device) + " as a serial port";
  why += ": ";
  why += std::strerror(error);
  // Hints are added only when opening failed: a permission error points to the dialout group,
  // EBUSY to another program on the port.
  if (stage == Stage::Open && (error == EACCES || error == EPERM))
    why += " (the door's user needs the group dialout)";
  else if (stage == Stage::Open && error == EBUSY)
    why += " (another program uses the port)";
  return why;
}
