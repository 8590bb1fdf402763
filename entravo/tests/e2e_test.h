// GoogleTest side of the end-to-end tests: one fresh database of the sandbox
// cluster per test program (with e2e_validate installed), a door per test
// that reports what it did when the test fails.
#pragma once

#include <gtest/gtest.h>

#include <iostream>
#include <memory>

#include "e2e_door.h"

namespace e2e {

class DoorTest : public ::testing::Test {
 protected:
  // The program's database, made at first use.
  static const pgtest::Database &db()
  {
    static pgtest::Database shared = [] {
      pgtest::Database d = pgtest::fresh_database("e2e");
      install_validate_function(pgtest::connect(d).get());
      return d;
    }();
    return shared;
  }
  static pgtest::Conn connect() { return pgtest::connect(db()); }

  // A door on this program's database, deciding with e2e_validate.
  Door &make_door(Family family = Family::HY805)
  {
    doors_.push_back(std::make_unique<Door>(family));
    Door &d = *doors_.back();
    d.use_database(db());
    d.set("sql_validate", "e2e_validate");
    return d;
  }
  // make_door, start, and wait for the first screen.
  Door &started_door(Family family = Family::HY805)
  {
    Door &d = make_door(family);
    start(d);
    return d;
  }
  void start(Door &d)
  {
    EXPECT_TRUE(d.ok());
    EXPECT_TRUE(d.start());
    bool ready = family_of(d) == Family::HY805 ? d.wait_ready() : d.wait_output("PRESENT CARD", 20000);
    EXPECT_TRUE(ready) << "the door never showed its first screen";
  }

  void TearDown() override
  {
    if (HasFailure())
      for (const auto &d : doors_)
        std::cerr << d->report();
    doors_.clear();
  }

  static std::size_t rows_of(PGconn *c, const std::string &sql, const std::vector<pgtest::Value> &p = {})
  {
    return pgtest::rows(c, sql, p).size();
  }

 private:
  static Family family_of(Door &d) { return d.sim().family(); }
  std::vector<std::unique_ptr<Door>> doors_;
};

}  // namespace e2e
