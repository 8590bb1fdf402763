// Whether Qt can open its GUI here, probed without letting Qt abort the
// program when it cannot: DISPLAY names an X server that accepts a
// connection. When QT_QPA_PLATFORM names another platform (offscreen,
// wayland, ...) Qt is trusted with it.
#pragma once

bool DisplayAvailable();
