// A pcscd of a test's own, for the PCSC family: pcsc-lite's daemon with the
// virtual reader driver (vpcd) on a free loopback port, listening on a socket
// in a private folder, never the system's. Programs reach it with
// PCSCLITE_CSOCK_NAME set to socket_path(); the Simulator's PCSC card reaches
// its reader with set_vpcd_port(vpcd_port()).
//
// pcscd takes the socket the way systemd hands one over (LISTEN_FDS), so
// several can run side by side. It still notes its pid in /run/pcscd, as
// every pcscd does.
#pragma once

#include <sys/types.h>

#include <string>

namespace readersim {

class PrivatePcscd {
 public:
  PrivatePcscd();   // the folder, its reader.conf.d and the port; nothing runs yet
  ~PrivatePcscd();  // stops it and removes the folder
  PrivatePcscd(const PrivatePcscd &) = delete;
  PrivatePcscd &operator=(const PrivatePcscd &) = delete;

  // Starts pcscd and waits (up to timeout_ms) until it is ready. false with
  // why() set when it cannot.
  bool start(int timeout_ms = 10000);
  // Ends it (SIGTERM, then SIGKILL): its readers vanish, clients find no
  // service.
  void stop();
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  const std::string &socket_path() const { return socket_; }
  int vpcd_port() const { return port_; }
  // The first virtual reader, as PC/SC lists it.
  static std::string reader_name() { return "Virtual PCD 00 00"; }
  const std::string &why() const { return why_; }
  // What pcscd printed.
  std::string log() const;

 private:
  std::string dir_, socket_, why_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace readersim
