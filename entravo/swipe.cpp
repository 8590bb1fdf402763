#include "swipe.h"

#include <cstdio>

#include "cache.h"
#include "player.h"
#include "quill/qc.h"
#include "status.h"

namespace {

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
