// A network receipt printer for tests: listens on a free loopback port (a
// socket:// printer's address), takes every connection and keeps the bytes
// that arrive, in a thread of its own so that a launcher writing to it never
// waits for the test. It can also misbehave like a real printer: hang up
// after some bytes, or accept and then stop reading.
//
//   PrinterListener printer;
//   launcher config: esc_printer = printer.url()    // socket://127.0.0.1:PORT
//   printer.wait_bytes(n, 10s);
//   EXPECT_EQ(printer.bytes(), expected);
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class PrinterListener {
 public:
  enum class Mode {
    take,     // reads everything
    hang_up,  // reads `limit` bytes, then closes the connection with the rest unread
    stall,    // accepts, reads nothing (its buffers fill, the sender waits)
  };
  using Clock = std::chrono::steady_clock;

  explicit PrinterListener(Mode mode = Mode::take, std::size_t limit = 0) : mode_(mode), limit_(limit)
  {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (mode_ == Mode::stall) {
      // Small buffers, so that a stalled printer stops the sender soon.
      const int small = 4096;
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    if (::pipe2(stop_, O_CLOEXEC) != 0)
      return;
    thread_ = std::thread([this] { run(); });
  }
  ~PrinterListener()
  {
    if (thread_.joinable()) {
      (void)!::write(stop_[1], "x", 1);
      thread_.join();
    }
    for (int fd : {fd_, stop_[0], stop_[1]})
      if (fd >= 0)
        ::close(fd);
  }
  PrinterListener(const PrinterListener &) = delete;
  PrinterListener &operator=(const PrinterListener &) = delete;

  bool ok() const { return port_ != 0 && thread_.joinable(); }
  int port() const { return port_; }
  std::string url() const { return "socket://127.0.0.1:" + std::to_string(port_); }

  std::string bytes() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
  }
  int connections() const { return connections_; }
  // When the newest byte arrived.
  Clock::time_point last_byte() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
  }
  void clear()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    bytes_.clear();
  }
  // Waits until at least n bytes arrived; whether they did.
  bool wait_bytes(std::size_t n, std::chrono::milliseconds timeout) const
  {
    const auto end = Clock::now() + timeout;
    while (bytes().size() < n) {
      if (Clock::now() > end)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // Waits until `count` connections were taken.
  bool wait_connections(int count, std::chrono::milliseconds timeout) const
  {
    const auto end = Clock::now() + timeout;
    while (connections_ < count) {
      if (Clock::now() > end)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

 private:
  void run()
  {
    std::vector<int> clients;
    for (;;) {
      std::vector<pollfd> p = {{stop_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
      if (mode_ != Mode::stall)
        for (int c : clients)
          p.push_back({c, POLLIN, 0});
      if (::poll(p.data(), p.size(), -1) < 0)
        continue;
      if (p[0].revents != 0)
        break;
      if (p[1].revents & POLLIN) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          clients.push_back(c);
          ++connections_;
        }
      }
      for (std::size_t i = 2; i < p.size(); ++i) {
        if (p[i].revents == 0)
          continue;
        char buf[65536];
        std::size_t want = sizeof buf;
        if (mode_ == Mode::hang_up) {
          // Exactly `limit` bytes, then the connection goes with the rest
          // unread: a printer that resets.
          std::lock_guard<std::mutex> lock(mutex_);
          want = std::min(want, limit_ > bytes_.size() ? limit_ - bytes_.size() : std::size_t(1));
        }
        const ssize_t n = ::read(p[i].fd, buf, want);
        bool hang_up = n <= 0;
        if (n > 0) {
          std::lock_guard<std::mutex> lock(mutex_);
          bytes_.append(buf, static_cast<std::size_t>(n));
          last_ = Clock::now();
          hang_up = mode_ == Mode::hang_up && bytes_.size() >= limit_;
        }
        if (hang_up) {
          ::close(p[i].fd);
          std::erase(clients, p[i].fd);
        }
      }
    }
    for (int c : clients)
      ::close(c);
  }

  Mode mode_;
  std::size_t limit_;
  int fd_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::string bytes_;
  Clock::time_point last_{};
  std::thread thread_;
};
