// Who decides a card: the database's validation, the remote database for a
// card the local one does not know, or the card cache when the database
// cannot answer, on a stand-in for the database.

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cache.h"
#include "door_test.h"
#include "player.h"
#include "quill/qc.h"
#include "status.h"
#include "swipe.h"

namespace {

using Outcome = Validator::Validation::Outcome;
using PreCheck = Validator::PreCheck;

// Answers as a test scripts it and remembers what it was asked.
class StandIn : public Validator {
 public:
  bool remote_connected = false;
  bool local_connects = true;
  PreCheck pre = PreCheck::local;
  Validation answer;

  int validations = 0, prechecks = 0;
  bool asked_remote = false;
  int disconnects = 0;

  bool has_remote() const override { return remote_connected; }
  bool ensure_local() override { return local_connects; }
  PreCheck unknown_locally(const std::string &) override
  {
    ++prechecks;
    return pre;
  }
  Validation validate(bool remote, const std::string &) override
  {
    ++validations;
    asked_remote = remote;
    return answer;
  }
  void drop_local() override { ++disconnects; }
};

class DecideTest : public door_test::TempDirTest {
 protected:
  void SetUp() override
  {
    TempDirTest::SetUp();
    ::testing::internal::CaptureStdout();
    cache.createCache("/dev/ttyUSB0");
    cache.recordCardInCache("KNOWN", 1);
    ::testing::internal::GetCapturedStdout();
  }
  void TearDown() override
  {
    cache.freeCache();
    TempDirTest::TearDown();
  }

  Decision decide_card(const std::string &card)
  {
    ::testing::internal::CaptureStdout();
    Decision d = decide(db, cache, status, card);
    ::testing::internal::GetCapturedStdout();
    return d;
  }

  StandIn db;
  CardCache cache;
  Status status;
};

Validator::Validation rows(std::vector<std::string> program) { return {Outcome::rows, std::move(program)}; }

TEST_F(DecideTest, TheDatabaseDecidesWhenItAnswers)
{
  const std::vector<std::string> welcome = {"BUZ001", "MG003WELCOME", "RLYJA+rb"};
  const std::vector<std::string> refusal = {"BUZ007", "MG003EXPIRED", "RLYJJ+b-r"};
  for (const auto &program : {welcome, refusal, std::vector<std::string>{}}) {
    db.answer = rows(program);
    Decision d = decide_card("ANY");
    EXPECT_EQ(d.by, Decision::By::local);
    EXPECT_EQ(d.program, program) << "the validation's rows are played as they are";
    EXPECT_EQ(status.databaseStatus, 6);
    EXPECT_EQ(db.disconnects, 0);
  }
}

// Every way the database can fail to decide ends in the cache, which knows
// only the cards it saw let in.
TEST_F(DecideTest, TheCacheTakesOverWhenTheDatabaseCannotDecide)
{
  struct Case {
    const char *what;
    Outcome outcome;
    int status;       // the database's health afterwards
    int disconnects;  // the connection is dropped after a time-out or a failure
  };
  const Case cases[] = {
      {"no connection", Outcome::no_connection, -6, 0},
      {"no answer", Outcome::no_answer, -7, 1},
      {"refused", Outcome::failed, -7, 1},
  };
  for (const Case &c : cases) {
    for (const char *card : {"KNOWN", "STRANGER"}) {
      db = StandIn{};
      status = Status{};
      db.answer.outcome = c.outcome;
      Decision d = decide_card(card);
      SCOPED_TRACE(std::string(c.what) + " " + card);
      EXPECT_EQ(d.by, Decision::By::cache);
      EXPECT_EQ(d.program, std::string(card) == "KNOWN" ? cache_allow_program : cache_deny_program);
      EXPECT_EQ(status.databaseStatus, c.status);
      EXPECT_EQ(db.disconnects, c.disconnects);
    }
  }
}

TEST_F(DecideTest, ARemoteDatabaseDecidesACardTheLocalOneDoesNotKnow)
{
  db.remote_connected = true;
  db.pre = PreCheck::remote;
  db.answer = rows({"BUZ001", "RLYJA+rb"});
  Decision d = decide_card("VISITOR");
  EXPECT_EQ(d.by, Decision::By::remote);
  EXPECT_TRUE(db.asked_remote);

  // A card the local database knows is decided there.
  db.pre = PreCheck::local;
  EXPECT_EQ(decide_card("MEMBER").by, Decision::By::local);
  EXPECT_FALSE(db.asked_remote);

  // A failed remote validation falls back to the cache like a local one, and
  // says so (no entry is copied).
  db.pre = PreCheck::remote;
  db.answer.outcome = Outcome::failed;
  d = decide_card("VISITOR");
  EXPECT_EQ(d.by, Decision::By::cache);
  EXPECT_TRUE(d.remote_failed);
}

TEST_F(DecideTest, AnUnansweredPreCheckLeavesTheCardToTheCacheWithoutValidating)
{
  db.remote_connected = true;
  db.pre = PreCheck::no_answer;
  Decision d = decide_card("KNOWN");
  EXPECT_EQ(d.by, Decision::By::cache);
  EXPECT_EQ(d.program, cache_allow_program);
  EXPECT_EQ(db.validations, 0);
  EXPECT_EQ(status.databaseStatus, -7);
  EXPECT_EQ(db.disconnects, 1);
}

// Without a ready local connection there is no pre-check and no waiting for
// a connect: the cache decides at once.
TEST_F(DecideTest, WithoutAReadyLocalConnectionTheCacheDecidesAtOnce)
{
  db.remote_connected = true;
  db.local_connects = false;
  db.answer.outcome = Outcome::no_connection;
  Decision d = decide_card("KNOWN");
  EXPECT_EQ(db.prechecks, 0);
  EXPECT_EQ(d.by, Decision::By::cache);
  EXPECT_EQ(d.program, cache_allow_program);
  EXPECT_EQ(status.databaseStatus, -6);
}

}  // namespace
