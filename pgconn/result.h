// What the server said: a failure in its own words, and a statement's
// outcome with its rows.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pgconn {

// Why something failed.
struct Failure {
  // The first line of the reason, in the server's words when the server gave
  // one ("password authentication failed for user \"door1\"", "relation
  // \"door\" does not exist", "terminating connection due to administrator
  // command"), without libpq's "ERROR:  " or "FATAL:  " decoration; else
  // libpq's own first line ("connection to server at \"10.0.0.9\", port 5432
  // failed: Connection refused", "timeout expired").
  std::string message;
  // The server's SQLSTATE ("28P01", "42P01", "57P01"); empty when the server
  // said nothing (unreachable, no answer, a broken connection).
  std::string sqlstate;
  // libpq's whole message, as PQerrorMessage would give it (severity, detail
  // and hint lines included), for a log or a console line that has always
  // shown it.
  std::string text;
};

// The failure of a connection, from libpq's message. The message may come
// from a connection whose errors are verbose; the SQLSTATE is taken from it
// and the text is given back in libpq's default form.
Failure failure_from_message(std::string_view libpq_message);
// The failure a result reports (an error result, or a notice).
Failure failure_from_result(const PGresult *result);
// A failure that the layer itself tells (no answer in time, no connection).
Failure failure_of(std::string message);

// The outcome of one statement.
class Result {
 public:
  enum class Outcome {
    ok,         // the server answered with success (rows, or a command done)
    error,      // the server answered with an error: failure() in its words
    timed_out,  // no answer within the statement's time: the connection was given up
    lost,       // never answered: the connection broke or was closed, or there was none
  };

  Result() = default;
  // The server's answer.
  explicit Result(PGresult *owned);
  // A statement that got no answer.
  Result(Outcome outcome, Failure failure);

  Outcome outcome() const { return outcome_; }
  bool ok() const { return outcome_ == Outcome::ok; }
  const Failure &failure() const { return failure_; }
  // libpq's status of the answer; PGRES_FATAL_ERROR when there is none.
  ExecStatusType status() const;

  int rows() const;
  int columns() const;
  std::string column_name(int col) const;
  // The column of that exact name (case included), or -1.
  int column(std::string_view name) const;
  bool is_null(int row, int col) const;
  // A value as text: "" for NULL and for a row or column that is not there.
  std::string text(int row, int col) const;
  std::string text(int row, std::string_view column_name) const { return text(row, column(column_name)); }
  // A value, or nothing for NULL and for a row or column that is not there.
  std::optional<std::string> value(int row, int col) const;
  // The answer itself, for code that reads it with libpq's accessors; NULL
  // when there is none. Valid while this Result (or a copy) lives.
  const PGresult *pg() const { return res_.get(); }

 private:
  bool in_range(int row, int col) const;

  Outcome outcome_ = Outcome::lost;
  Failure failure_;
  std::shared_ptr<PGresult> res_;  // shared: results travel in events by value
};

}  // namespace pgconn
