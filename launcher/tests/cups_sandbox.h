// A private CUPS scheduler for tests: its own folder, its own socket, no
// network listener and nothing of the machine's CUPS touched. Queues added
// with add_queue are raw queues (no driver), so a job's bytes reach their
// device unchanged; point one at a PrinterListener to see them.
//
//   CupsSandbox cups;                      // cupsd up; cups.ok() tells, cups.why() says why not
//   cups.add_queue("receipt", listener.url());
//   // libcups of this process (the launcher's) now talks to it
//
// Run as root the scheduler drops to the lp user, as a packaged one does;
// otherwise it runs as the caller.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cups/cups.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "pgtest.hpp"

extern char **environ;

class CupsSandbox {
 public:
  CupsSandbox()
  {
    namespace fs = std::filesystem;
    char tmpl[] = "/tmp/velmora-cups.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      why_ = "mkdtemp failed";
      return;
    }
    dir_ = tmpl;
    const bool root = ::geteuid() == 0;
    std::string user, grp;
    if (root) {
      user = "lp";
      grp = "lp";
      if (::getgrnam("lp") == nullptr || ::getpwnam("lp") == nullptr) {
        why_ = "no lp user";
        return;
      }
    } else {
      const passwd *pw = ::getpwuid(::geteuid());
      const struct group *gr = ::getgrgid(::getegid());
      if (pw == nullptr || gr == nullptr) {
        why_ = "who am I?";
        return;
      }
      user = pw->pw_name;
      grp = gr->gr_name;
    }
    for (const char *sub : {"etc/ppd", "spool/tmp", "cache", "state/certs", "log"})
      fs::create_directories(fs::path(dir_) / sub);
    ::chmod(dir_.c_str(), 0755);
    if (root) {
      const gid_t lp = ::getgrnam("lp")->gr_gid;
      for (const auto &e : fs::recursive_directory_iterator(dir_))
        (void)!::chown(e.path().c_str(), 0, lp);
      (void)!::chown(dir_.c_str(), 0, lp);
    }
    ::chmod((dir_ + "/spool").c_str(), 0710);
    ::chmod((dir_ + "/spool/tmp").c_str(), 01770);
    ::chmod((dir_ + "/cache").c_str(), 0770);
    std::ofstream(dir_ + "/cups-files.conf")
        << "ServerRoot " << dir_ << "/etc\nRequestRoot " << dir_ << "/spool\nTempDir " << dir_
        << "/spool/tmp\nCacheDir " << dir_ << "/cache\nStateDir " << dir_ << "/state\nAccessLog " << dir_
        << "/log/access_log\nErrorLog " << dir_ << "/log/error_log\nPageLog " << dir_ << "/log/page_log\nPrintcap "
        << dir_ << "/printcap\nUser " << user << "\nGroup " << grp << "\nSystemGroup " << (root ? "root lpadmin" : grp)
        << "\nPeerCred on\nFileDevice No\n";
    std::ofstream(dir_ + "/cupsd.conf") << "Listen " << socket()
                                        << "\nBrowsing No\nBrowseLocalProtocols none\nWebInterface No\n"
                                        << "DefaultAuthType None\n<Location />\nAllow localhost\n</Location>\n"
                                        << "<Policy default>\n<Limit All>\nOrder deny,allow\n</Limit>\n</Policy>\n";
    const std::string conf = dir_ + "/cupsd.conf", files = dir_ + "/cups-files.conf";
    const char *argv[] = {"cupsd", "-f", "-c", conf.c_str(), "-s", files.c_str(), nullptr};
    if (::posix_spawnp(&pid_, "cupsd", nullptr, nullptr, const_cast<char **>(argv), environ) != 0) {
      pid_ = -1;
      why_ = "cannot start cupsd (package cups)";
      return;
    }
    // The scheduler answers within some tens of milliseconds.
    for (int i = 0; i < 200 && !fs::exists(socket()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (!fs::exists(socket())) {
      why_ = "cupsd did not come up:\n" + log();
      return;
    }
    // This process's libcups (the launcher's) talks to it from now on.
    setenv("CUPS_SERVER", socket().c_str(), 1);
    cupsSetServer(socket().c_str());
    ok_ = true;
  }
  ~CupsSandbox()
  {
    cupsSetServer(nullptr);
    if (pid_ > 0) {
      ::kill(pid_, SIGCONT);  // a test may have stopped it
      ::kill(pid_, SIGTERM);
      int status = 0;
      for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
    std::error_code ec;
    if (!dir_.empty())
      std::filesystem::remove_all(dir_, ec);
  }
  CupsSandbox(const CupsSandbox &) = delete;
  CupsSandbox &operator=(const CupsSandbox &) = delete;

  bool ok() const { return ok_; }
  const std::string &why() const { return why_; }
  // The scheduler's process: SIGSTOP makes a scheduler that hangs.
  pid_t pid() const { return pid_; }
  std::string socket() const { return dir_ + "/cups.sock"; }
  std::string log() const
  {
    std::ifstream in(dir_ + "/log/error_log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // A raw queue sending its jobs to `uri` (socket://host:port); "" or what
  // lpadmin said.
  std::string add_queue(const std::string &name, const std::string &uri)
  {
    const auto r = pgtest::run_command({"env", "CUPS_SERVER=" + socket(), "lpadmin", "-p", name, "-E", "-v", uri});
    return r.status == 0 ? "" : r.output;
  }
  // Makes a queue the server's default.
  std::string set_default(const std::string &name)
  {
    const auto r = pgtest::run_command({"env", "CUPS_SERVER=" + socket(), "lpadmin", "-d", name});
    return r.status == 0 ? "" : r.output;
  }

 private:
  std::string dir_;
  std::string why_;
  pid_t pid_ = -1;
  bool ok_ = false;
};
