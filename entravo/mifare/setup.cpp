// Reader set-up: the settings, the family and card-number form, the line
// speed and per-byte time-out, the port (or a scan of ports and families), the
// family's start-up dialogue, and the installer's report mode.
//
// Settings read here: mifare_device (a port, ":scan:" or ":report:"),
// mifare_devicetype, ascii_transcode, baudrate ("speed [wiegand-boundary]"),
// dtrrts, the identifier formats munge_format, ascii_format and
// weigand_format, and mifare_scan_ports: a space-separated list of port paths
// that replaces the ports a scan tries (by default the existing /dev/ttyS*,
// /dev/ttyUSB* and /dev/ttyACM*, in that order and in numeric order within
// each).
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "entravo/mifare/driver.h"
#include "entravo/mifare/setup.h"
#include "entravo/status.h"
#include "platform/setting_keys.h"
#include "quill/qc.h"

namespace {

void store_dtrrts_default()
{
  if (!qcconfig_getvalue("dtrrts"))
    qcconfig_setvalue("dtrrts", kLinesPattern);
}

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

SetupResult bad_setting(std::string message) { return {SetupOutcome::BadSetting, std::move(message)}; }

// A mifare_devicetype that names no family: the names there are, and the
// nearest one when the value looks like a misspelling of it.
std::string unknown_type_message(const char *type_name)
{
  std::vector<std::string_view> names;
  for (const ReaderFamily &f : reader_families())
    for (const DeviceType &t : f.types)
      if (t.name)
        names.push_back(t.name);
  std::string message = std::string("unrecognised device type: ") + type_name;
  if (std::optional<std::string> near = platform::nearest_key(type_name, names))
    message += " (did you mean " + *near + "?)";
  message += "; mifare_devicetype is one of ";
  for (std::string_view n : names)
    message += std::string(n) + ", ";
  return message + "or :scan:";
}

}  // namespace

std::vector<std::string> scan_candidates()
{
  if (const char *list = qcconfig_getvalue("mifare_scan_ports")) {
    std::vector<std::string> ports;
    std::istringstream in(list);
    for (std::string p; in >> p;)
      ports.push_back(p);
    return ports;
  }
  std::vector<std::string> ports;
  for (const char *kind : {"ttyS", "ttyUSB", "ttyACM"})
    for (std::string &p : numbered_ttys(kind))
      ports.push_back(std::move(p));
  return ports;
}

void Reader::select_family(readermode_t m)
{
  mode = m;
  family = family_of(m);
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
  if (family->dtrrts_default) {
    const char *v = qcconfig_getvalue("dtrrts");
    dtrrts = v ? v : family->dtrrts_default;
  } else {
    dtrrts.clear();
  }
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

SetupResult Reader::mifare_setup()
{
  const char *device = qcconfig_getvalue("mifare_device");
  const char *devicetype = qcconfig_getvalue("mifare_devicetype");
  const char *transcode = qcconfig_getvalue("ascii_transcode");
  const char *baudrate = qcconfig_getvalue("baudrate");
  waitratio = 10;
  max_tries = 2;

  bool probing = false;
  const char *type_name = devicetype ? devicetype : "HY805";
  FoundType found;
  if (std::strcmp(type_name, ":scan:") == 0) {
    probing = true;
  } else {
    found = find_device_type(type_name);
    if (!found.family)
      return bad_setting(unknown_type_message(type_name));
    if (found.type->baudrate && !baudrate)
      baudrate = found.type->baudrate;
  }

  int speedindex = -1;
  if (baudrate) {
    int speed = 0, boundary = 0;
    int got = std::sscanf(baudrate, "%d%d", &speed, &boundary);
    if (got >= 2)
      weigandboundary = boundary;
    speedindex = got >= 1 ? speed_index(speed) : -1;
    if (speedindex >= 0) {
      waitratio = bauds[speedindex].waitratio;
    } else {
      QERROR("unknown baudrate: %s", baudrate);
      waitratio = 300;
    }
    QDEBUG(3, "waitratio %d", waitratio);
  }

  if (found.family) {
    select_family(found.family->mode);
    const DeviceType &dt = *found.type;
    if (dt.form >= 0)
      readerformat = dt.form;
    if (dt.waitratio > 0)
      waitratio = dt.waitratio;
    else if (dt.waitratio < 0)
      waitratio = waitratio * 4 + 20;
    if (dt.dtrrts_default)
      store_dtrrts_default();
  }

  if (!device) {
    return bad_setting("No comm port device specified.");
  }
  bool scanning = false, report = false;
  if (std::strcmp(device, ":scan:") == 0) {
    scanning = true;
  } else if (std::strcmp(device, ":report:") == 0) {
    scanning = probing = report = true;
    debugmsgs = false;
  }

  if (transcode) {
    if (std::strcmp(transcode, "10H") == 0)
      readerformat = 1;
    else if (std::strcmp(transcode, "8H") == 0)
      readerformat = 2;
    else if (std::strcmp(transcode, "6H") == 0)
      readerformat = 3;
    else {
      return bad_setting(std::string("unrecognised transcode setting: ") + transcode);
    }
  }

  // A format that cannot be used safely is refused now, not at the first card.
  if (std::optional<std::string> refused = load_card_formats())
    return bad_setting(*refused);

  if (!scanning && !probing) {
    max_tries = 20;
    if (openserial(device, speedindex)) {
      RERROR(*this, "Can't open: (%s)", device);
      return {SetupOutcome::NoReader, open_failure};
    }
    readerinit(1);
    name_reader(device);
    return {SetupOutcome::Ready, ""};
  }

  const std::vector<std::string> candidates = scanning ? scan_candidates() : std::vector<std::string>{device};
  const std::vector<readermode_t> families = probing ? probe_order() : std::vector<readermode_t>{mode};

  bool opened_any = false;
  for (const std::string &port_name : candidates) {
    if (debugmsgs)
      QDEBUG(40, "trying to open (%s)", port_name.c_str());
    else
      out("\n %s\t:", port_name.c_str());
    bool found_here = false;
    for (std::size_t k = 0; k < families.size(); ++k) {
      select_family(families[k]);
      RDEBUG(*this, 40, "LOOOP! i=%d rm=%d/ %s", static_cast<int>(families.size() - 1 - k), static_cast<int>(mode),
             family->name);
      if (openserial(port_name.c_str(), speedindex)) {
        if (debugmsgs)
          QDEBUG(40, "Can't open");
        else
          out(" - not available ");
        break;
      }
      RDEBUG(*this, 40, "did open");
      opened_any = true;
      int r = readerinit(probing ? 0 : 1);
      if (r == 0) {
        if (debugmsgs)
          QDEBUG(1, "Config detected:\nmifare_device=%s\nmifare_devicetype=%s", port_name.c_str(), family->name);
        else
          out("%s", family->name);
        max_tries = 20;
        mifare_displaystr(1, 0, port_name.c_str());
        mifare_relay_backlight(300, "-r+b+");
        if (!report) {
          name_reader(port_name);
          return {SetupOutcome::Ready, ""};
        }
        mifare_displaystr(0, 0, ":report:");
        mifare_beep(200);
        mifare_shutdown();
        found_here = true;
        break;
      }
      RDEBUG(*this, 40, "no match (%d)", r);
      mifare_shutdown();
      // A port that went away while it was tried is no reader; the ports
      // after it are tried all the same.
      fault.reset();
    }
    if (report && !found_here)
      out(" - not detected");
    max_tries = 2;
    std::fflush(stdout);
  }

  if (report) {
    wait_for_enter();
    return {SetupOutcome::ReportDone, ""};
  }
  if (!scanning) {
    RERROR(*this, "Unable to open designated device: (%s)\n", device);
    return {SetupOutcome::NoReader,
            opened_any ? std::string("no reader of the families tried answered on ") + device : open_failure};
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
