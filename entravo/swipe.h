// The swipe decision: who decides a card (the local database, the remote one,
// or the card cache when the database cannot answer) and the display program
// that answers it on the reader.
#pragma once

#include <optional>
#include <string>
#include <vector>

class CardCache;
class Status;

// What a decision needs of the database. The door's Database is one; the
// decision's tests use a stand-in that answers as they script it.
class Validator {
 public:
  // Where a card is decided: locally, remotely, or nowhere because the
  // local database did not answer the pre-check in time.
  enum class PreCheck { local, remote, no_answer };

  // The validation's outcome: its display program, or why there is none.
  struct Validation {
    enum class Outcome {
      rows,           // the validation answered: `program` is its display program
      no_connection,  // no local connection, and connecting failed
      no_answer,      // no answer within the bound
      failed,         // the database refused the call, or sql_validate is unusable
    } outcome = Outcome::failed;
    std::vector<std::string> program;
  };

  virtual ~Validator() = default;
  // A remote database is connected.
  virtual bool has_remote() const = 0;
  // Whether the local connection is ready; when not, it starts to be made
  // anew (in the background: a card never waits for a connect).
  virtual bool ensure_local() = 0;
  // A card the local database knows no membership of is decided remotely.
  virtual PreCheck unknown_locally(const std::string &cardserial) = 0;
  // Runs the validation on the local (or the remote) connection; without a
  // ready local connection there is no validation (no_connection).
  virtual Validation validate(bool remote, const std::string &cardserial) = 0;
  // Gives up the local connection after a validation that failed or got no
  // answer, and starts making a new one.
  virtual void drop_local() = 0;
};

// Who decided a card, and what the reader plays for it.
struct Decision {
  enum class By { local, remote, cache } by = By::cache;
  std::vector<std::string> program;
  bool remote_failed = false;  // the remote connection was asked and failed
};

// Decides a card: the validation function's display program, or, when the
// database cannot answer, the cache's built-in allow or deny program.
Decision decide(Validator &db, CardCache &cache, Status &status, const std::string &cardserial);
