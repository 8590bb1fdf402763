// Wiegand card numbers: a card event of pulse bytes through mifare_getcardid
// of a fresh reader.
// The first input byte picks the identifier form (the default, MX6, MX8) and
// the pulse boundary that the baudrate setting may move; the rest are the
// pulses.
#include <cctype>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  if (size < 1 || size - 1 > kIbufSize)
    return 0;
  // Unset (the default), MX6, MX8, and the default written out.
  static const char *const kForms[] = {"", "MX6", "MX8", "W%02d-%010I64u"};
  const std::uint8_t opts = data[0];
  const std::size_t live = mem_live_count();
  {
    fuzz::SettingPairs pairs{{"mifare_devicetype", "WIEGAND"}};
    if (*kForms[opts & 3])
      pairs.emplace_back("weigand_format", kForms[opts & 3]);
    ReaderSettings settings = fuzz::reader_settings(pairs);
    // -5 is the default; the setting may give any small number.
    settings.wiegand_boundary = static_cast<int>(opts >> 2) - 20;
    Status status;
    DoorMode doormode = DoorMode::active;
    Reader reader(status, doormode, settings);
    reader.reader_settings();

    mifare_response event;
    event.cmd = 1;
    event.len = static_cast<std::uint16_t>(size - 1);
    event.data.assign(data + 1, data + size);
    if (std::optional<std::string> id = reader.mifare_getcardid(event)) {
      // A number comes out only from a whole stream with good parity.
      FUZZ_CHECK(size - 1 >= 8);
      const std::string &text = *id;
      switch (opts & 3) {
        case 1:
          FUZZ_CHECK(text.size() == 8 && text.starts_with("Mx"));
          break;
        case 2:
          FUZZ_CHECK(text.size() == 10 && text.starts_with("Mx"));
          break;
        default: {
          // W, the bit count, '-', the number: digits only around the dash.
          const std::size_t dash = text.find('-');
          FUZZ_CHECK(text[0] == 'W' && dash != std::string::npos && dash >= 3 && text.size() - dash - 1 >= 10);
          for (std::size_t i = 1; i < text.size(); ++i)
            FUZZ_CHECK(i == dash || std::isdigit(static_cast<unsigned char>(text[i])));
        }
      }
    }
  }
  FUZZ_CHECK(mem_live_count() == live);
  return 0;
}
