// Card identifiers: what a card event becomes as the text the database and
// the card cache know the card by, and whether the card is still there.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "entravo/mifare/driver.h"

namespace {

void log_cardid(const std::string &id) { QDEBUG(4, "Got tag with serial number [%s]", id.c_str()); }

}  // namespace

std::string hex_identifier(const char *prefix, std::span<const std::uint8_t> bytes)
{
  std::string id = prefix;
  char hex[3];
  for (std::uint8_t b : bytes) {
    std::snprintf(hex, sizeof hex, "%2.2x", b);
    id += hex;
  }
  return id;
}

std::optional<std::string> Reader::card_id(const mifare_response &intro)
{
  if (intro.cmd != (seecard_cmd & 0xFFFF) || !family || !family->card_id)
    return std::nullopt;
  std::optional<std::string> id = family->card_id(*this, intro);
  if (id)
    log_cardid(*id);
  return id;
}

std::optional<std::string> Reader::mifare_getcardid(const mifare_response &intro)
{
  if (gotcard) {
    // A card that the still-here check already identified.
    std::string id = std::move(*gotcard);
    gotcard.reset();
    log_cardid(id);
    return id;
  }
  if (intro.status) {
    mifare_perror(*this, intro);
    return std::nullopt;
  }
  return card_id(intro);
}

std::optional<std::string> Reader::ascii_munge(std::string_view form)
{
  const std::string text(form);
  const int card_form = settings.card_form;
  if (card_form >= 1 && card_form <= 3) {
    // The filler is no hexadecimal digit: a text too short to fill the
    // buffer gives no number.
    char buf[16] = "xxxxxXXXXXxxxxx";
    static const char *const kScan[] = {nullptr, "%10s", "%*2c%8s", "%*4c%6s"};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::sscanf(text.c_str(), kScan[card_form], buf);
#pragma GCC diagnostic pop
    std::uint64_t number;
    if (std::sscanf(buf, "%" SCNx64, &number) != 1)
      return std::nullopt;
    return format_checked(settings.munge_format, number);
  }
  return format_checked(settings.ascii_format, text.c_str());
}

int Reader::mifare_card_still_here(const std::string &name)
{
  if (gotcard) {
    if (*gotcard != name)
      return 0;
    mifare_get_response(seecard_cmd, 0);
    gotcard.reset();
  }
  waitforinput(100);
  std::optional<mifare_response> ev = mifare_get_response(seecard_cmd, RESP_NOWAIT);
  if (!ev) {
    if (family && family->ask_card)
      family->ask_card(*this);
    ev = mifare_get_response(seecard_cmd, RESP_NOWAIT);
  }
  if (!ev || ev->status)
    return 0;
  std::optional<std::string> id = mifare_getcardid(*ev);
  if (!id)
    return 0;
  if (*id == name)
    return 1;
  // Another card: the door takes its event next and is given this
  // identifier without asking the reader again.
  responses.push_front(std::move(*ev));
  gotcard = std::move(id);
  return 0;
}

int Reader::mifare_different_card(const std::string &name)
{
  if (gotcard && *gotcard != name)
    return 1;
  if (!mifare_get_response(seecard_cmd, RESP_PEEK | RESP_NOWAIT))
    return 0;
  return mifare_card_still_here(name) ? 0 : 1;
}
