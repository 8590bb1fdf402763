// Card numbers from text (ascii_munge of a fresh reader), as ASCII and BINARY
// readers and the EL3000 give them: form 0 (the text itself, through
// ascii_format) and the hexadecimal forms 1 to 3 (through munge_format). The
// first input byte picks the form and whether the rest starts with a
// configured format line (which must be refused or used safely); the
// remaining bytes are the text read.
#include <cctype>
#include <memory>
#include <variant>

#include "entravo/mifare/driver.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  if (size < 1)
    return 0;
  const int form = data[0] & 3;
  const bool configured = data[0] & 4;
  std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
  std::string format;
  if (configured) {
    const std::size_t nl = rest.find('\n');
    format = rest.substr(0, nl);
    rest = nl == std::string::npos ? std::string() : rest.substr(nl + 1);
  }
  // The reader's text is a C string: it ends at the first NUL.
  const std::string text = rest.c_str();
  const std::size_t live = mem_live_count();
  {
    // A fresh ASCII reader whose card number form is the one picked, with
    // the format given, if it is taken.
    Status status;
    DoorMode doormode = DoorMode::active;
    auto ascii_reader = [&status, &doormode, form](const fuzz::SettingPairs &format) {
      fuzz::SettingPairs pairs = format;
      pairs.emplace_back("mifare_devicetype", "ASCII");
      std::variant<ReaderSettings, std::string> read = fuzz::read_settings(pairs);
      ReaderSettings *settings = std::get_if<ReaderSettings>(&read);
      if (!settings)
        return std::unique_ptr<Reader>();
      settings->card_form = form;
      return std::make_unique<Reader>(status, doormode, *settings);
    };
    const char *format_key = form == 0 ? "ascii_format" : "munge_format";
    // A setting is a C string.
    const std::string setting = format.c_str();
    std::unique_ptr<Reader> reader =
        ascii_reader(configured ? fuzz::SettingPairs{{format_key, setting}} : fuzz::SettingPairs{});
    const std::optional<std::string> id = reader ? reader->ascii_munge(text) : std::nullopt;
    if (!configured) {
      if (id && form == 0) {
        FUZZ_CHECK(*id == "ASC-" + text);
      } else if (id) {
        FUZZ_CHECK(id->starts_with("ASC-") && id->size() >= 14 && id->size() <= 24);
        for (std::size_t i = 4; i < id->size(); ++i)
          FUZZ_CHECK(std::isdigit(static_cast<unsigned char>((*id)[i])));
      }
    } else {
      std::string checked, why;
      const bool usable = translate_format(form == 0 ? FormatKind::Ascii : FormatKind::Munge, setting, checked, why);
      // The settings refuse a format exactly when it cannot be used.
      FUZZ_CHECK(usable == (reader != nullptr));
      if (!usable) {
        FUZZ_CHECK(!id);
      } else if (id) {
        // One conversion, its field at most 100 wide: about as long as the
        // format and the text.
        FUZZ_CHECK(id->size() <= setting.size() + text.size() + 100 + 20);
      } else {
        // A format that was taken gives an identifier for every card that
        // has one: the text must hold no number at all.
        FUZZ_CHECK(form != 0);
        FUZZ_CHECK(!ascii_reader({})->ascii_munge(text));
      }
    }
  }
  FUZZ_CHECK(mem_live_count() == live);
  return 0;
}
