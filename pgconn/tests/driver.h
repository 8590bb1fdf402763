// A loop of the test's own around a connection: it waits on the
// connection's descriptor and deadline (at most 20 ms at a time, so that it
// counts how often it ran), steps it and keeps every event.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "pgconn/connection.h"
#include "pgtest.hpp"

namespace pgconn_test {

using namespace std::chrono_literals;

struct Driver {
  explicit Driver(pgconn::Connection &conn) : c(conn) {}

  pgconn::Connection &c;
  std::vector<pgconn::Event> events;
  int passes = 0;  // how often the loop ran

  // Runs the loop until done() holds; false after limit.
  template <typename Done>
  bool until(Done done, std::chrono::milliseconds limit = 20s)
  {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end)
        return false;
      ::pollfd p = c.pollfd();
      ::poll(p.fd >= 0 ? &p : nullptr, p.fd >= 0 ? 1 : 0, c.timeout_ms(20));
      c.step();
      ++passes;
      while (std::optional<pgconn::Event> e = c.next_event())
        events.push_back(std::move(*e));
    }
    return true;
  }

  template <typename T>
  int count() const
  {
    int n = 0;
    for (const pgconn::Event &e : events)
      n += std::holds_alternative<T>(e) ? 1 : 0;
    return n;
  }
  template <typename T>
  const T *last() const
  {
    for (auto it = events.rbegin(); it != events.rend(); ++it)
      if (const T *t = std::get_if<T>(&*it))
        return t;
    return nullptr;
  }
  // Waits for the next event of kind T after those already kept.
  template <typename T>
  const T *next(std::chrono::milliseconds limit = 20s)
  {
    const int before = count<T>();
    if (!until([&] { return count<T>() > before; }, limit))
      return nullptr;
    return last<T>();
  }
  std::optional<pgconn::Result> answer(pgconn::Ticket t, std::chrono::milliseconds limit = 20s)
  {
    std::optional<pgconn::Result> found;
    until(
        [&] {
          for (const pgconn::Event &e : events)
            if (const auto *a = std::get_if<pgconn::event::Answer>(&e); a && a->ticket == t)
              found = a->result;
          return found.has_value();
        },
        limit);
    return found;
  }
  bool connected(std::chrono::milliseconds limit = 20s)
  {
    return until([&] { return c.ready(); }, limit);
  }
};

// The settings of a database of a test cluster.
inline pgconn::Settings settings_of(const pgtest::Database &db, const std::string &application_name)
{
  pgconn::Settings s;
  s.host = db.cluster.socket_dir;
  s.port = db.cluster.port;
  s.dbname = db.name;
  s.user = db.cluster.user;
  s.application_name = application_name;
  return s;
}

}  // namespace pgconn_test
