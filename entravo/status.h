// Health of the door: one code for the database, one for the reader, and the
// overall word derived from them, kept in a one-line status file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

enum StatusType { STATUS_BOTH = 0, STATUS_DATABASE = 1, STATUS_READER = 2 };

class Status {
 public:
  // Records a code for the database (1), the reader (2) or both (0) and
  // rewrites the status line when something changed.
  void setStatus(int type, int status);

  // The text of a code, or NULL for a code that is not known.
  static const char *getStatus(int n);

  // The overall word for the current codes: "status ok", "WARNING" or "ERROR".
  const char *status_word() const;

  // Chooses the status file from the setting status_file: "none" turns it
  // off, a missing (or empty) setting gives "status." + the device as the
  // card cache names it. The file is written at the next change.
  void open(const std::optional<std::string> &status_file, const char *device);

  // The reader's name for the status line, e.g. "HY805 /dev/ttyUSB0".
  void set_reader_name(std::string name) { readerName = std::move(name); }

  // The line the status file holds now (without its newline).
  std::string status_line() const;

  int databaseStatus = 0;
  int readerStatus = 0;
  int statusnow = 0;          // index into the overall words
  std::string statusfile;     // path of the status file; empty: nothing is written
  std::string readerName;     // last field of the status line
  bool write_failed = false;  // a failed write is reported once, not per change

 private:
  void writestatus(const std::string &line);
};
