#include "status.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "devicefile.h"
#include "quill/qc.h"

namespace {

struct StatusCode {
  int code;
  const char *text;
};

const StatusCode statusString[] = {
    {0, "not set"},
    {1, "starting"},
    {-1, "terminated"},
    {2, "reader OK"},
    {-2, "no response from card reader"},
    {-3, "reader recieved bad checksum"},
    {-4, "failed to start reader connection"},
    {-5, "failed to message reader"},
    {6, "database connection OK"},
    {-6, "database failed to connect"},
    {-7, "no response from database"},
};

const char *const status_words[] = {"status ok", "WARNING", "ERROR"};

const char *text_or_null(int code)
{
  const char *t = Status::getStatus(code);
  return t ? t : "(null)";
}

bool is_error(int code) { return code == -1 || (code < 0 && code % 2 == 0); }
bool is_warning(int code) { return code < 0 && code % 2 != 0 && code != -1; }

}  // namespace

// The file must always hold one whole line: a crash in the middle of a write
// leaves the previous line, never half of the new one.
void Status::writestatus(const std::string &line)
{
  Status &s = *this;
  if (s.statusfile.empty())
    return;
  std::string tmp = s.statusfile + ".tmp";
  std::string text = line + "\n";
  int err = 0;
  // Owner-only, like the log: the line names the door's reader. Always a
  // new file, so that it never takes the mode (or the kind: a FIFO would
  // hold the door) of what a stopped run or someone else left under the
  // name.
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    err = errno;
  } else {
    errno = 0;
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      err = errno ? errno : EIO;
    if (::fsync(fd) != 0 && !err)
      err = errno;
    if (::close(fd) != 0 && !err)
      err = errno;
    if (!err && ::rename(tmp.c_str(), s.statusfile.c_str()) != 0)
      err = errno;
    if (err)
      ::unlink(tmp.c_str());
  }
  // Reported once per run of failures, not at every change.
  if (err && !s.write_failed)
    QERROR("cannot write status file %s: %s", s.statusfile.c_str(), std::strerror(err));
  s.write_failed = err != 0;
}

const char *Status::getStatus(int n)
{
  for (const StatusCode &c : statusString)
    if (c.code == n)
      return c.text;
  return nullptr;
}

const char *Status::status_word() const { return status_words[statusnow]; }

std::string Status::status_line() const
{
  const Status &s = *this;
  std::string line = status_word();
  line += ": ";
  line += text_or_null(s.databaseStatus);
  line += ' ';
  line += text_or_null(s.readerStatus);
  line += ' ';
  line += s.readerName;
  return line;
}

void Status::setStatus(int type, int status)
{
  Status &s = *this;
  switch (type) {
    case STATUS_BOTH:
      s.databaseStatus = s.readerStatus = status;
      break;
    case STATUS_DATABASE:
      if (s.databaseStatus == status)
        return;
      s.databaseStatus = status;
      break;
    case STATUS_READER:
      if (s.readerStatus == status)
        return;
      s.readerStatus = status;
      break;
    default:
      return;
  }

  int db = s.databaseStatus, rd = s.readerStatus;
  if (db > 0 && rd > 0)
    s.statusnow = 0;
  else if (is_error(db) || is_error(rd))
    s.statusnow = 2;
  else if ((is_warning(db) || is_warning(rd)) && s.statusnow != 2)
    s.statusnow = 1;

  writestatus(status_line());
  if (db == -1 || rd == -1)
    s.readerName.clear();
}

void Status::open(const std::optional<std::string> &status_file, const char *device)
{
  Status &s = *this;
  if (status_file && *status_file == "none")
    s.statusfile.clear();
  else if (status_file && !status_file->empty())
    s.statusfile = *status_file;
  else
    s.statusfile = device_file_name("status.", device);
  s.write_failed = false;
}
