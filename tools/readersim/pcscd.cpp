/*
 * Runs a private pcscd for the PCSC family. The constructor makes a temporary folder, picks a pair
 * of free loopback ports and writes a reader configuration pointing the vpcd driver at them.
 * start() binds the Unix socket itself, passes it to pcscd as descriptor 3 through a shell, then
 * polls pcscd's log until it reports ready. stop() sends SIGTERM, escalates to SIGKILL and reaps
 * the child. The destructor stops pcscd and deletes the folder.
 */
#include "pcscd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

extern char **environ;

namespace readersim {

namespace {

constexpr const char *kPcscd = "/usr/sbin/pcscd";
constexpr const char *kVpcdDriver = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so";

// Binds on all addresses and closes at once, so the port is only known to be free at that moment.
bool port_free(int port)
{
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0;
  if (fd >= 0)
    ::close(fd);
  return ok;
}

// vpcd listens on PORT and PORT + 1 (its two virtual readers): two free
// ports in a row, from the kernel's choice of one.
int free_port_pair()
{
  // Binding loopback to port 0 lets the kernel pick a port. For example, if it returns 41000, that
  // port is accepted only if both 41000 and 41001 bind. 65535 is excluded because port + 1 would
  // leave the 16-bit range. After 50 failed tries the result is 0, which start() reports.
  for (int attempt = 0; attempt < 50; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
      port = ntohs(a.sin_port);
    if (fd >= 0)
      ::close(fd);
    if (port > 0 && port < 65535 && port_free(port) && port_free(port + 1))
      return port;
  }
  return 0;
}

}  // namespace

PrivatePcscd::PrivatePcscd()
{
  const char *base = std::getenv("TMPDIR");
  // mkdtemp rewrites the trailing XXXXXX in place, which is why it gets the string's own buffer.
  std::string templ = std::string(base && *base ? base : "/tmp") + "/velmora-pcscd.XXXXXX";
  if (!::mkdtemp(templ.data())) {
    why_ = std::string("no private folder: ") + std::strerror(errno);
    return;
  }
  dir_ = templ;
  socket_ = dir_ + "/pcscd.comm";
  port_ = free_port_pair();
  std::filesystem::create_directory(dir_ + "/reader.conf.d");
  // This file is still written when port_ is 0; start() refuses to run in that case.
  std::ofstream(dir_ + "/reader.conf.d/vpcd") << "FRIENDLYNAME \"Virtual PCD\"\n"
                                              << "DEVICENAME /dev/null:" << port_ << "\n"
                                              << "LIBPATH " << kVpcdDriver << "\n"
                                              << "CHANNELID " << port_ << "\n";
}

PrivatePcscd::~PrivatePcscd()
{
  stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

bool PrivatePcscd::start(int timeout_ms)
{
  if (running())
    return true;
  // Covers a failed mkdtemp, whose reason is already in why_ and is kept, as well as the case of
  // no free port pair.
  if (dir_.empty() || port_ == 0) {
    why_ = why_.empty() ? "no free port for the virtual reader" : why_;
    return false;
  }
  if (::access(kPcscd, X_OK) != 0 || ::access(kVpcdDriver, R_OK) != 0) {
    why_ = "pcscd or the virtual reader driver is not installed (Debian: pcscd, vsmartcard-vpcd)";
    return false;
  }
  ::unlink(socket_.c_str());
  int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, socket_.c_str(), sizeof a.sun_path - 1);
  if (sock < 0 || ::bind(sock, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0 || ::listen(sock, 16) != 0) {
    why_ = "cannot listen on " + socket_ + ": " + std::strerror(errno);
    if (sock >= 0)
      ::close(sock);
    return false;
  }
  ::chmod(socket_.c_str(), 0666);
  const std::string log_path = dir_ + "/pcscd.log";
  int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);

  // pcscd takes a socket handed over as systemd does: descriptor 3, with
  // LISTEN_FDS=1 and LISTEN_PID its own pid, which the shell knows as $$.
  std::vector<std::string> env;
  // Inherited LISTEN_ variables are dropped so that only the ones set here reach pcscd.
  for (char **e = environ; *e; ++e)
    if (std::strncmp(*e, "LISTEN_", 7) != 0)
      env.emplace_back(*e);
  env.emplace_back("LISTEN_FDS=1");
  std::vector<char *> envp;
  for (std::string &e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  // With sh -c, the argument after the script becomes $0, so the reader.conf.d folder reaches
  // pcscd's -c option.
  std::string sh = "/bin/sh", c = "-c", script = "LISTEN_PID=$$ exec " + std::string(kPcscd) + " -f -i -c \"$0\"",
              conf = dir_ + "/reader.conf.d";
  char *argv[] = {sh.data(), c.data(), script.data(), conf.data(), nullptr};

  pid_t pid = ::fork();
  if (pid == 0) {
    if (log >= 0) {
      ::dup2(log, 1);
      ::dup2(log, 2);
    }
    // dup2 onto the same descriptor does nothing and would leave close-on-exec set. So the flag is
    // cleared directly, while dup2 to 3 gives a copy without the flag.
    if (sock == 3) {
      ::fcntl(3, F_SETFD, 0);
    } else {
      ::dup2(sock, 3);
    }
    ::execve(sh.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(sock);
  if (log >= 0)
    ::close(log);
  if (pid < 0) {
    why_ = std::string("cannot start pcscd: ") + std::strerror(errno);
    return false;
  }
  pid_ = pid;

  // Polls every 20 ms. An early exit is caught with a non-blocking waitpid; on timeout the daemon
  // is stopped.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (this->log().find("daemon ready") != std::string::npos)
      return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      why_ = "pcscd ended at start:\n" + this->log();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  why_ = "pcscd was not ready within " + std::to_string(timeout_ms) + " ms:\n" + this->log();
  stop();
  return false;
}

void PrivatePcscd::stop()
{
  if (pid_ <= 0)
    return;
  ::kill(pid_, SIGTERM);
  // Waits up to 500 × 10 ms, about 5 s, after SIGTERM before sending SIGKILL and reaping with a
  // blocking wait.
  for (int i = 0; i < 500; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string PrivatePcscd::log() const
{
  // Rereads the whole log on each call; the result is empty if the file is missing.
  std::ifstream in(dir_ + "/pcscd.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace readersim
