// The common library's settings reader: qc_init with QUILL_CONF naming a file
// that holds the input up to its first NUL byte, and a command line made of
// the lines after it ("-v key=value", "-v" "key=value", "-vkey=value" and
// anything else). Afterwards every key reads back as the last place that set
// it says, the command line winning over the file.
#include <map>
#include <string_view>
#include <vector>

#include "fuzz_support.h"

namespace {

std::string conf_path;

std::string_view trim(std::string_view s)
{
  constexpr std::string_view blanks = " \t\r\n\v\f";
  const std::size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos)
    return {};
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

// What the settings should be, worked out line by line.
class Expected {
 public:
  void file(std::string_view text)
  {
    if (text.starts_with("\xEF\xBB\xBF"))
      text.remove_prefix(3);
    while (!text.empty()) {
      const std::size_t nl = text.find('\n');
      const std::string_view line = trim(text.substr(0, nl));
      text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
      if (line.empty() || line[0] == '#')
        continue;
      const std::size_t eq = line.find('=');
      if (eq != std::string_view::npos)
        set(trim(line.substr(0, eq)), trim(line.substr(eq + 1)));
    }
  }
  void argument(std::string_view setting)
  {
    const std::size_t eq = setting.find('=');
    if (eq != std::string_view::npos)
      set(trim(setting.substr(0, eq)), setting.substr(eq + 1));
  }
  const std::map<std::string, std::string> &values() const { return values_; }

 private:
  void set(std::string_view key, std::string_view value)
  {
    if (!key.empty())
      values_[std::string(key)] = std::string(value);
  }
  std::map<std::string, std::string> values_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  conf_path = fuzz::private_dir() + "/quill.conf";
  setenv("QUILL_CONF", conf_path.c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  std::string input(reinterpret_cast<const char *>(data), size);
  // A log file would be opened wherever the input says: keep that out of it.
  for (std::size_t at; (at = input.find("log_file")) != std::string::npos;)
    input[at + 7] = '_';

  const std::size_t nul = input.find('\0');
  const std::string file = input.substr(0, nul);
  std::vector<std::string> args{"entravo.test"};
  if (nul != std::string::npos) {
    std::string_view rest = std::string_view(input).substr(nul + 1);
    while (!rest.empty() && args.size() < 256) {
      const std::size_t nl = rest.find('\n');
      // An argument is a C string: it ends at a NUL.
      args.emplace_back(std::string(rest.substr(0, nl)).c_str());
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    }
  }
  fuzz::write_file(conf_path, reinterpret_cast<const std::uint8_t *>(file.data()), file.size());

  std::vector<char *> argv;
  for (std::string &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  FUZZ_CHECK(qc_init(static_cast<int>(args.size()), argv.data()) == 0);

  Expected want;
  want.file(file);
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "-v") {
      if (i + 1 < args.size())
        want.argument(args[++i]);
    } else if (arg.starts_with("-v")) {
      std::string_view rest = arg.substr(2);
      rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
      want.argument(rest);
    }
  }
  FUZZ_CHECK(std::string_view(qc_progname()) == "entravo");
  FUZZ_CHECK(qc_config_file() && conf_path == qc_config_file());
  for (const auto &[key, value] : want.values()) {
    const char *got = qcconfig_getvalue(key.c_str());
    if (!got || value != got) {
      std::fprintf(stderr, "key [%s]: want [%s], got [%s]\n", key.c_str(), value.c_str(), got ? got : "(null)");
      std::abort();
    }
  }
  qc_cleanup();
  return 0;
}
