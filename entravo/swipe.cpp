#include "swipe.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "cache.h"
#include "player.h"
#include "quill/qc.h"
#include "status.h"

namespace {

constexpr std::size_t kValidateNameMax = 50, kProcesslogNameMax = 1000;
// PostgreSQL keeps the first 63 bytes of a name and drops the rest without a
// word: a longer function name would call another function.
constexpr std::size_t kIdentifierMax = 63;

std::string cut(const char *s, std::size_t n)
{
  std::string v = s ? s : "";
  if (v.size() > n)
    v.resize(n);
  return v;
}

bool is_identifier_part(const std::string &s)
{
  if (s.empty())
    return false;
  for (unsigned char c : s)
    if (!(std::isalnum(c) || c == '_'))
      return false;
  return !std::isdigit(static_cast<unsigned char>(s[0]));
}

// Why the database could not decide, and what that means for the door.
enum class NoDecision { no_connection, no_answer, failed };

// The one place where the cache takes over: the database could not decide,
// so the cache's built-in program answers the card. Nothing is recorded in
// the cache and nothing is written to the database.
Decision cache_decides(Validator &db, CardCache &cache, Status &status, const std::string &cardserial, NoDecision why)
{
  switch (why) {
    case NoDecision::no_connection:
      std::fputs("Failed to initalise database connection\n", stderr);
      status.setStatus(STATUS_DATABASE, -6);
      QDEBUG(80, "RECONNECT");
      std::fflush(stdout);
      break;
    case NoDecision::no_answer:
      // The late answer is never read: the connection goes.
      QDEBUG(20, "no response from db");
      status.setStatus(STATUS_DATABASE, -7);
      db.drop_local();
      break;
    case NoDecision::failed:
      // A validation that the database refuses (every card, when the function
      // is missing or broken) is no healthy database.
      status.setStatus(STATUS_DATABASE, -7);
      db.drop_local();
      break;
  }
  Decision d;
  d.by = Decision::By::cache;
  if (cache.allowCachedCard(cardserial.c_str())) {
    QDEBUG(4, "allow from cache");
    d.program = cache_allow_program;
  } else {
    QDEBUG(4, "deny from cache");
    d.program = cache_deny_program;
  }
  return d;
}

}  // namespace

Decision decide(Validator &db, CardCache &cache, Status &status, const std::string &cardserial)
{
  // The pre-check asks the local database. When a failed swipe has closed
  // the local connection, it is connected again first: without the pre-check
  // the local database would decide, and refuse, a card that only the remote
  // one knows.
  bool remote = false;
  if (db.has_remote() && db.ensure_local()) {
    Validator::PreCheck pre = db.unknown_locally(cardserial);
    if (pre == Validator::PreCheck::no_answer)
      return cache_decides(db, cache, status, cardserial, NoDecision::no_answer);
    remote = pre == Validator::PreCheck::remote;
  }

  Validator::Validation v = db.validate(remote, cardserial);
  switch (v.outcome) {
    case Validator::Validation::Outcome::rows:
      status.setStatus(STATUS_DATABASE, 6);
      return {remote ? Decision::By::remote : Decision::By::local, std::move(v.program), false};
    case Validator::Validation::Outcome::no_connection:
      return cache_decides(db, cache, status, cardserial, NoDecision::no_connection);
    case Validator::Validation::Outcome::no_answer:
      return cache_decides(db, cache, status, cardserial, NoDecision::no_answer);
    case Validator::Validation::Outcome::failed:
      break;
  }
  Decision d = cache_decides(db, cache, status, cardserial, NoDecision::failed);
  d.remote_failed = remote;
  return d;
}

std::optional<std::string> quoted_function_name(const std::string &name)
{
  std::size_t dot = name.find('.');
  std::vector<std::string> parts;
  if (dot == std::string::npos)
    parts = {name};
  else
    parts = {name.substr(0, dot), name.substr(dot + 1)};
  std::string out;
  for (const std::string &p : parts) {
    if (!is_identifier_part(p))
      return std::nullopt;
    if (!out.empty())
      out += '.';
    out += '"' + p + '"';
  }
  return out;
}

// Both names are cut where the statements have always cut them: 50
// characters for the validation, 1000 for the log call (longer ones are
// refused at start-up).
std::optional<std::string> validate_function()
{
  const char *v = qcconfig_getvalue("sql_validate");
  return quoted_function_name(cut(v ? v : "", kValidateNameMax));
}

std::optional<std::string> processlog_function()
{
  const char *v = qcconfig_getvalue("sql_processlog");
  return quoted_function_name(cut(v ? v : "swipe_processlog", kProcesslogNameMax));
}

// Blanks alone are no boolean: the common library reads them as false, the
// database refuses them, and the door would then fail every validation.
std::optional<std::string> database_local_value(const char *v)
{
  if (!v)
    return "FALSE";
  if (std::strspn(v, " \t\r\n\v\f") == std::strlen(v))
    return std::nullopt;
  if (mem_IsTrue(v))
    return "TRUE";
  if (mem_IsFalse(v))
    return "FALSE";
  return std::nullopt;
}

namespace {

// A function name the statements can carry whole: an identifier or
// schema.identifier, no longer than the statement takes, each part as long
// as PostgreSQL keeps a name.
std::optional<std::string> function_name_problem(const char *key, const char *value, std::size_t longest)
{
  if (!value)
    return std::nullopt;
  if (!quoted_function_name(value))
    return std::string(key) + ": \"" + value +
           "\" is not a function name (letters, digits and underscores, optionally schema.name)";
  if (std::strlen(value) > longest)
    return std::string(key) + ": \"" + value + "\" is longer than " + std::to_string(longest) + " characters";
  const std::string name = value;
  for (std::size_t at = 0; at <= name.size();) {
    const std::size_t dot = std::min(name.find('.', at), name.size());
    if (dot - at > kIdentifierMax) {
      const std::string part = dot - at == name.size() ? "" : ": \"" + name.substr(at, dot - at) + "\"";
      return std::string(key) + ": \"" + value + "\"" + part + " is longer than " + std::to_string(kIdentifierMax) +
             " characters: PostgreSQL would cut the name and call another function";
    }
    at = dot + 1;
  }
  return std::nullopt;
}

// door_id is the door's row in table door and goes to the validation as an
// integer: a value that is none would fail every card.
bool whole_number(const char *v)
{
  errno = 0;
  char *end = nullptr;
  const long long n = std::strtoll(v, &end, 10);
  return end != v && *end == '\0' && errno == 0 && n >= INT32_MIN && n <= INT32_MAX &&
         !std::isspace(static_cast<unsigned char>(*v));
}

}  // namespace

std::optional<std::string> check_swipe_settings()
{
  if (auto bad = function_name_problem("sql_validate", qcconfig_getvalue("sql_validate"), kValidateNameMax))
    return bad;
  if (auto bad = function_name_problem("sql_processlog", qcconfig_getvalue("sql_processlog"), kProcesslogNameMax))
    return bad;
  const char *local = qcconfig_getvalue("database_local");
  if (local && !database_local_value(local))
    return std::string("database_local: \"") + local + "\" is not a boolean (TRUE or FALSE)";
  const char *door = qcconfig_getvalue("door_id");
  if (door && !whole_number(door))
    return std::string("door_id: \"") + door + "\" is not a whole number (the id of the door's row in table door)";
  return std::nullopt;
}
