/*
 * Decides whether a GUI can start: a non-empty QT_QPA_PLATFORM not starting with "xcb" passes
 * unchecked, otherwise a trial XCB connection to DISPLAY must succeed.
 */
#include "display.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

bool DisplayAvailable() {
  const char *platform = std::getenv("QT_QPA_PLATFORM");
  if (platform != nullptr && *platform != '\0' && std::strncmp(platform, "xcb", 3) != 0) return true;
  const char *display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return false;
  xcb_connection_t *connection = xcb_connect(display, nullptr);
  const bool ok = connection != nullptr && xcb_connection_has_error(connection) == 0;
  // Only a probe: closed whether or not it had an error.
  if (connection != nullptr) xcb_disconnect(connection);
  return ok;
}
