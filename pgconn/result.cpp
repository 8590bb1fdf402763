/*
 * Turns libpq's messages and results into Failure values, and wraps a PGresult in a Result with
 * range-checked accessors. failure_from_message finds the SQLSTATE in a verbose message, takes the
 * first line after it, and rebuilds the default text without the code and without LOCATION lines.
 * When there is no code, it only strips a severity prefix from the first line. failure_from_result
 * prefers libpq's error fields and falls back to parsing the message. A Result shares its PGresult
 * through a shared_ptr with PQclear as the deleter, and every accessor gives 0, "" or nullopt when
 * there is no result or the cell is out of range.
 */
#include "pgconn/result.h"

#include <cctype>

namespace pgconn {

namespace {

std::string first_line(std::string_view text)
{
  const std::size_t nl = text.find('\n');
  // Keeps only the first line and drops trailing spaces, carriage returns and tabs.
  if (nl != std::string_view::npos)
    text = text.substr(0, nl);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r' || text.back() == '\t'))
    text.remove_suffix(1);
  return std::string(text);
}

// Where a verbose message names its SQLSTATE: "FATAL:  28P01: password
// authentication failed ..." has five digits or capitals between ":  " and
// ": ". The severity word may be translated; the code never is.
std::size_t sqlstate_at(std::string_view message)
{
  for (std::size_t at = message.find(":  "); at != std::string_view::npos; at = message.find(":  ", at + 1)) {
    const std::size_t code = at + 3;
    // Five code characters plus ": " need code + 7 <= size. In "FATAL:  28P01: x", ":  " is at 5,
    // so code is 8; "28P01" fills 8 to 12, and ": " sits at 13.
    if (code + 7 > message.size() || message.substr(code + 5, 2) != ": ")
      continue;
    bool ok = true;
    for (std::size_t i = code; i < code + 5; ++i)
      ok = ok && (std::isdigit(static_cast<unsigned char>(message[i])) ||
                  std::isupper(static_cast<unsigned char>(message[i])));
    if (ok)
      return code;
  }
  return std::string_view::npos;
}

// The decorations libpq puts before a server's message when errors are not
// verbose.
constexpr std::string_view kSeverities[] = {"ERROR:  ", "FATAL:  ", "PANIC:  "};

}  // namespace

Failure failure_of(std::string message)
{
  Failure f;
  f.text = message;
  f.message = first_line(message);
  return f;
}

Failure failure_from_message(std::string_view libpq_message)
{
  Failure f;
  const std::size_t code = sqlstate_at(libpq_message);
  if (code == std::string_view::npos) {
    f.text = std::string(libpq_message);
    std::string_view words = libpq_message;
    for (std::string_view severity : kSeverities)
      if (const std::size_t at = words.find(severity); at != std::string_view::npos && at < words.find('\n')) {
        words = words.substr(at + severity.size());
        break;
      }
    f.message = first_line(words);
    return f;
  }
  f.sqlstate = std::string(libpq_message.substr(code, 5));
  f.message = first_line(libpq_message.substr(code + 7));
  // The default form: without the code, and without the source location
  // that only verbose messages carry.
  std::string text = std::string(libpq_message.substr(0, code)) + std::string(libpq_message.substr(code + 7));
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t nl = text.find('\n', at);
    const std::size_t end = nl == std::string::npos ? text.size() : nl + 1;
    // compare looks at no more than 9 characters, so each line that starts with "LOCATION:" is
    // dropped whole, with its newline.
    if (text.compare(at, 9, "LOCATION:") != 0)
      out.append(text, at, end - at);
    at = end;
  }
  f.text = out;
  return f;
}

Failure failure_from_result(const PGresult *result)
{
  Failure f;
  // A null result is reported with the message "out of memory" and an empty SQLSTATE.
  if (!result)
    return failure_of("out of memory");
  f.text = PQresultErrorMessage(result);
  if (const char *state = PQresultErrorField(result, PG_DIAG_SQLSTATE))
    f.sqlstate = state;
  if (const char *primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY))
    f.message = first_line(primary);
  else
    f.message = failure_from_message(f.text).message;
  return f;
}

Result::Result(PGresult *owned) : res_(owned, PQclear)
{
  const ExecStatusType st = PQresultStatus(owned);
  // Only these three statuses count as ok. Any other status, and a null result, becomes an error
  // with its failure filled in.
  if (owned && (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_EMPTY_QUERY)) {
    outcome_ = Outcome::ok;
  } else {
    outcome_ = Outcome::error;
    failure_ = failure_from_result(owned);
  }
}

// res_ stays empty, so the accessors give 0 rows, 0 columns and "".
Result::Result(Outcome outcome, Failure failure) : outcome_(outcome), failure_(std::move(failure)) {}

ExecStatusType Result::status() const { return res_ ? PQresultStatus(res_.get()) : PGRES_FATAL_ERROR; }

int Result::rows() const { return res_ ? PQntuples(res_.get()) : 0; }

int Result::columns() const { return res_ ? PQnfields(res_.get()) : 0; }

std::string Result::column_name(int col) const
{
  // A column outside the range gives "".
  const char *name = res_ && col >= 0 && col < columns() ? PQfname(res_.get(), col) : nullptr;
  return name ? name : "";
}

// With no result, columns() is 0, so the loop does not run and the answer is -1.
int Result::column(std::string_view name) const
{
  // PQfnumber would fold an unquoted name to lower case; match it exactly.
  for (int col = 0; col < columns(); ++col)
    if (name == PQfname(res_.get(), col))
      return col;
  return -1;
}

bool Result::in_range(int row, int col) const
{
  return res_ && row >= 0 && row < rows() && col >= 0 && col < columns();
}

// A cell outside the range reads as NULL.
bool Result::is_null(int row, int col) const { return !in_range(row, col) || PQgetisnull(res_.get(), row, col); }

std::string Result::text(int row, int col) const
{
  if (!in_range(row, col))
    return "";
  // The length comes from PQgetlength, so a value that holds NUL bytes is kept whole.
  return std::string(PQgetvalue(res_.get(), row, col), PQgetlength(res_.get(), row, col));
}

std::optional<std::string> Result::value(int row, int col) const
{
  // This separates NULL from an empty string, which text() cannot do.
  if (is_null(row, col))
    return std::nullopt;
  return text(row, col);
}

}  // namespace pgconn
