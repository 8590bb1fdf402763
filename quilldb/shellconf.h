// The launcher's configuration file shell.conf: lines of a key, " = " and a
// value. Both the launcher and the database library read it, so its grammar
// and the way it is written live here once.
//
// Reading: a regular file of at most MAX_FILE_SIZE bytes (a FIFO or a device
// is refused, never waited on); a UTF-8 byte-order mark at the start is
// skipped; lines end in LF or CR LF; each line is trimmed of blanks; a line
// starting with "#" is a comment; any other line is split at its first "="
// (so a value may hold "="), key and value trimmed; a line without "=" is
// ignored. Keys are exact, case included; when a key occurs more than once,
// the last one wins.
//
// Writing: the whole file at once through a temporary file in the same folder,
// flushed, synced and renamed over the old one, so that a crash never leaves
// half a file; owner-only (0600), since the file holds a database password.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace shellconf {

struct Line {
  std::string key;
  std::string value;
  bool operator==(const Line &) const = default;
};
using Lines = std::vector<Line>;

// The key = value lines of a text, in order, duplicates kept.
Lines parse(std::string_view text);

// The largest file read: far more than any real configuration.
inline constexpr std::size_t MAX_FILE_SIZE = 1024 * 1024;

// The lines of a file; nullopt when it cannot be read (error set to the
// system's description, e.g. "No such file or directory", or "not a regular
// file", "File too large" beyond MAX_FILE_SIZE).
std::optional<Lines> read(const std::string &path, std::string *error = nullptr);

// The value of the last line with exactly this key, or nullopt.
std::optional<std::string> last_value(const Lines &lines, std::string_view key);

// "key = value" lines, each ended by LF. A line break inside a key or value
// would let a value smuggle in a key of its own: such characters become
// blanks.
std::string format(const Lines &lines);

// Writes lines as format() does, owner-only. Returns the failure's
// description, or nullopt on success.
std::optional<std::string> write(const std::string &path, const Lines &lines);

// Adds one "key = value" line at the end, keeping everything before it
// byte for byte (comments too); the file is created when missing.
std::optional<std::string> append(const std::string &path, const Line &line);

// Replaces a file with content through a temporary file and a rename; the
// new file gets the given mode. Returns the failure's description.
std::optional<std::string> write_file_atomic(const std::string &path, std::string_view content, mode_t mode);

}  // namespace shellconf
