// How long a member waits for the door: from the last byte of the card event
// to the first byte of the relay command, on an HY805 reader with the
// reference database's welcome program (a beep, two texts, then the relay),
// over 20 cards. Printed, not asserted; the phases show where the time goes.

#include <cstdio>

#include "e2e_test.h"

namespace {

using namespace e2e;

class LatencyTest : public DoorTest {};

TEST_F(LatencyTest, CardEventToRelayCommand)
{
  const Bytes uid{0xf1, 0xf2, 0xf3, 0xf4};
  add_member_card(connect().get(), hy805_id(uid));
  Door &door = make_door();
  door.set("sql_validate", "swipe_validate");
  door.set("debug_level", "0");
  start(door);

  // Card event -> backlight (the main loop took the card), -> beep (the
  // database answered), -> relay (the program's first commands played).
  std::vector<double> to_backlight, to_beep, to_relay;
  for (int i = 0; i < 20; ++i) {
    std::size_t m = door.mark();
    door.sim().present_card(uid);
    std::vector<Received> got;
    ASSERT_TRUE(door.wait_in_order({relay(1, 101), beep(1), relay(3, 31), command(kSelectCard)}, 10000, m, &got));
    double card_at = *door.last_card_event_ms();
    to_backlight.push_back(got[0].t_first_ms - card_at);
    to_beep.push_back(got[1].t_first_ms - card_at);
    to_relay.push_back(got[2].t_first_ms - card_at);
    door.sim().remove_card();
    ASSERT_TRUE(door.wait_frame(big_lower(14, "PRESENT CARD"), 5000, m));
  }
  auto line = [](const char *what, const std::vector<double> &v) {
    Spread s = spread(v);
    std::printf("%-34s median %6.1f ms  p95 %6.1f ms  min %6.1f  max %6.1f  (n=%zu)\n", what, s.median, s.p95, s.min,
                s.max, v.size());
  };
  std::printf("\ncard event (last byte) to first byte of...\n");
  line("  backlight (card taken)", to_backlight);
  line("  beep (validation answered)", to_beep);
  line("  relay on (welcome program)", to_relay);
  std::fflush(stdout);
}

}  // namespace
