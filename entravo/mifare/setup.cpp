// Reader set-up: the family with its fixed settings, the port (or a scan of
// ports and families), the family's start-up dialogue, and the installer's
// report mode. The settings come read and checked (settings.h).
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <optional>
#include <string>
#include <vector>

#include "entravo/mifare/driver.h"
#include "entravo/mifare/setup.h"
#include "entravo/status.h"

namespace {

// The numbered ttys of one kind in /dev, in numeric order.
std::vector<std::string> numbered_ttys(const char *prefix)
{
  std::vector<std::pair<long, std::string>> found;
  if (DIR *d = opendir("/dev")) {
    std::size_t plen = std::strlen(prefix);
    while (dirent *e = readdir(d)) {
      const char *name = e->d_name;
      if (std::strncmp(name, prefix, plen) != 0 || !name[plen])
        continue;
      const char *num = name + plen;
      if (!std::all_of(num, num + std::strlen(num), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
        continue;
      found.emplace_back(std::strtol(num, nullptr, 10), std::string("/dev/") + name);
    }
    closedir(d);
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> paths;
  for (auto &f : found)
    paths.push_back(std::move(f.second));
  return paths;
}

std::string joined(const std::vector<std::string> &list)
{
  std::string s;
  for (const std::string &p : list) {
    if (!s.empty())
      s += ' ';
    s += p;
  }
  return s;
}

// The installer's report ends with a key press; a closed standard input
// ends it too.
void wait_for_enter()
{
  out("\n press enter to continue");
  int c;
  do
    c = std::getchar();
  while (c != '\n' && c != EOF);
}

}  // namespace

std::vector<std::string> scan_candidates(const std::optional<std::vector<std::string>> &listed)
{
  if (listed)
    return *listed;
  std::vector<std::string> ports;
  for (const char *kind : {"ttyS", "ttyUSB", "ttyACM"})
    for (std::string &p : numbered_ttys(kind))
      ports.push_back(std::move(p));
  return ports;
}

void Reader::select_family(const ReaderFamily *f)
{
  family = f;
  family_state = f && f->new_state ? f->new_state() : nullptr;
}

void Reader::name_reader(const std::string &port_name)
{
  status.set_reader_name(std::string(family ? family->name : "NIL") + " " + port_name);
}

void Reader::reader_settings()
{
  if (!family) {
    out("No device type set!\n");
    fail(1, "");
    return;
  }
  seecard_cmd = family->seecard_cmd;
  has_display = family->has_display;
  if (family->dtrrts_default)
    dtrrts = settings.dtrrts.value_or(family->dtrrts_default);
  else
    dtrrts.clear();
}

int Reader::readerinit(int force)
{
  responses.clear();
  rx.clear();
  if (!family) {
    RERROR(*this, "device type not set!");
    return -10;
  }
  return family->init ? family->init(*this, force) : 0;
}

SetupResult Reader::mifare_setup(ReaderSettings wanted)
{
  settings = std::move(wanted);
  waitratio = settings.waitratio;
  max_tries = 2;
  select_family(settings.family);
  if (settings.report())
    return installer_report();
  // A reader on a link of its own is found by its family, ":scan:" too.
  if (settings.family && settings.family->open)
    return open_configured();
  if (settings.scan_ports_wanted() || settings.probe_families())
    return scan_for_reader();
  return open_configured();
}

SetupResult Reader::open_configured()
{
  const std::string &device = settings.device;
  max_tries = 20;
  if (openserial(device.c_str(), settings.speed_index)) {
    RERROR(*this, "Can't open: (%s)", device.c_str());
    return {SetupOutcome::NoReader, open_failure};
  }
  readerinit(1);
  name_reader(device);
  return {SetupOutcome::Ready, ""};
}

Reader::Tried Reader::try_family(const std::string &port_name, const ReaderFamily *f, bool probing)
{
  select_family(f);
  if (openserial(port_name.c_str(), settings.speed_index))
    return Tried::NotOpened;
  RDEBUG(*this, 40, "did open");
  int r = readerinit(probing ? 0 : 1);
  if (r == 0)
    return Tried::Ready;
  RDEBUG(*this, 40, "no match (%d)", r);
  mifare_shutdown();
  // A port that went away while it was tried is no reader; the ports after
  // it are tried all the same.
  fault.reset();
  return Tried::NoAnswer;
}

void Reader::greet(const std::string &port_name)
{
  max_tries = 20;
  mifare_displaystr(1, 0, port_name.c_str());
  mifare_relay_backlight(300, "-r+b+");
}

SetupResult Reader::scan_for_reader()
{
  const std::string &device = settings.device;
  const bool scanning = settings.scan_ports_wanted();
  const bool probing = settings.probe_families();
  const std::vector<std::string> candidates =
      scanning ? scan_candidates(settings.scan_ports) : std::vector<std::string>{device};
  const std::vector<const ReaderFamily *> families =
      probing ? probe_order() : std::vector<const ReaderFamily *>{settings.family};

  bool opened_any = false;
  for (const std::string &port_name : candidates) {
    QDEBUG(40, "trying to open (%s)", port_name.c_str());
    for (std::size_t k = 0; k < families.size(); ++k) {
      RDEBUG(*this, 40, "LOOOP! i=%d / %s", static_cast<int>(families.size() - 1 - k), families[k]->name);
      Tried tried = try_family(port_name, families[k], probing);
      if (tried == Tried::NotOpened) {
        QDEBUG(40, "Can't open");
        break;
      }
      opened_any = true;
      if (tried == Tried::Ready) {
        QDEBUG(1, "Config detected:\nmifare_device=%s\nmifare_devicetype=%s", port_name.c_str(), family->name);
        greet(port_name);
        name_reader(port_name);
        return {SetupOutcome::Ready, ""};
      }
    }
    max_tries = 2;
    std::fflush(stdout);
  }

  if (!scanning) {
    RERROR(*this, "Unable to open designated device: (%s)\n", device.c_str());
    return {SetupOutcome::NoReader,
            opened_any ? "no reader of the families tried answered on " + device : open_failure};
  }
  RERROR(*this, "Unable to locate reader device:%s", joined(candidates).c_str());
  if (candidates.empty())
    return {SetupOutcome::NoReader,
            "no serial port to try (mifare_scan_ports, or else /dev/ttyS*, /dev/ttyUSB*, /dev/ttyACM*)"};
  if (!opened_any)
    return {SetupOutcome::NoReader, candidates.size() == 1
                                        ? open_failure
                                        : "none of the ports tried could be opened: " + joined(candidates) +
                                              " (the last: " + open_failure + ")"};
  return {SetupOutcome::NoReader, "no reader answered on the ports tried: " + joined(candidates)};
}

// The installer's report: every port tried with every family a scan knows,
// one line per port with the family found; a reader found shows its port
// and ":report:" and beeps. Ends after a key press, without running a door.
SetupResult Reader::installer_report()
{
  debugmsgs = false;
  for (const std::string &port_name : scan_candidates(settings.scan_ports)) {
    out("\n %s\t:", port_name.c_str());
    bool found_here = false;
    for (const ReaderFamily *f : probe_order()) {
      Tried tried = try_family(port_name, f, true);
      if (tried == Tried::NotOpened) {
        out(" - not available ");
        break;
      }
      if (tried == Tried::Ready) {
        out("%s", family->name);
        greet(port_name);
        mifare_displaystr(0, 0, ":report:");
        mifare_beep(200);
        mifare_shutdown();
        found_here = true;
        break;
      }
    }
    if (!found_here)
      out(" - not detected");
    max_tries = 2;
    std::fflush(stdout);
  }
  wait_for_enter();
  return {SetupOutcome::ReportDone, ""};
}
