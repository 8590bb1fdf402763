// The swipe decision: asks the database's validation function about a card,
// plays the answer on the reader and records it in the card cache; when the
// database cannot answer, the cache decides and a built-in program plays.
#pragma once

#include <libpq-fe.h>

#include <optional>
#include <string>

// Millisecond clock: with act non-zero it restarts and returns 0, with 0 it
// returns the milliseconds since the restart.
long msecs(int act);

// Decides and plays one card presentation. Always 0.
int swipe(const char *cardserial);

// Plays the display program of a validation result and records the outcome.
void dodisplay(PGresult *res, const char *cardserial);

// Decides from the cache and plays the built-in allow or deny program.
void use_cached_card(const char *cardserial);

// Sends the log-function call without waiting: 0 when sent, -1 when not.
int swipe_processlog_async_start();
// Collects every pending result on the local connection: 1 when one failed.
int swipe_processlog_async_end();

// The settings sql_validate, sql_processlog and database_local reach SQL, so
// they are checked once at start-up. Each returns an error message naming the
// setting, or nothing when the value is usable.
std::optional<std::string> check_swipe_settings();

// A function name as SQL: an identifier or schema.identifier (letters,
// digits, underscore), each part quoted. Nothing for any other text.
std::optional<std::string> quoted_function_name(const std::string &name);
