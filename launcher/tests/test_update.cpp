// Updates against a fresh database, without a display: the marker left by
// the tray's request, the update script started with the two credentials of
// table config once the product's programs are gone, start-up going on
// without the script, the update when the front end ends; and the run file
// the front end is started through.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "launcher_test.h"
#include "windows.h"

namespace {

using namespace launcher_test;

class Update : public ::testing::Test {
 protected:
  void SetUp() override
  {
    st_.waiting_program("door", "door");
    st_.row("Door", "door", "", true, true);
    st_.sql("UPDATE config SET te_username = 'upd user', te_password = 'p$ss; rm -rf /'");
  }
  std::unique_ptr<Launcher> start(Edition edition)
  {
    parts_.reset();
    auto l = std::make_unique<Launcher>(st_.options(edition));
    parts_ = std::make_unique<LauncherWindows>(*l);
    said_ = std::make_unique<Said>(l->dialogs());
    l->launcherMain();
    return l;
  }
  // The script: leaves its arguments, one a line, in velupd.args.
  void script()
  {
    st_.program("velupd.sh", "for a in \"$@\"; do echo \"$a\"; done > \"$(dirname \"$0\")/velupd.args\"");
  }
  bool marker() const { return fs::exists(st_.dir.path() / "doupdate"); }

  Station st_{"launcher_update"};
  std::unique_ptr<LauncherWindows> parts_;
  std::unique_ptr<Said> said_;
};

TEST_F(Update, TheScriptTakesOverOnceTheProgramsAreGone)
{
  // One of the product's programs runs, started by nobody here.
  const std::string name = st_.options(Edition::sidecar).named_programs.front();
  fs::copy_file("/bin/sleep", st_.dir.path() / name);
  qint64 stranger = 0;
  ASSERT_TRUE(QProcess::startDetached(QString::fromStdString((st_.dir.path() / name).string()), {"60"}, {}, &stranger));
  script();
  st_.conf();
  write_file(st_.dir.path() / "doupdate", "");
  auto l = start(Edition::sidecar);
  EXPECT_TRUE(l->hasEnded());
  EXPECT_EQ(l->exitStatus(), 0);
  EXPECT_FALSE(marker());
  EXPECT_FALSE(alive(static_cast<pid_t>(stranger)));
  // Its arguments came as they are, never through a shell.
  ASSERT_TRUE(wait_until([&] { return fs::exists(st_.dir.path() / "velupd.args"); }));
  ASSERT_TRUE(wait_until([&] { return slurp(st_.dir.path() / "velupd.args").ends_with("\n"); }));
  EXPECT_EQ(slurp(st_.dir.path() / "velupd.args"), "upd user\np$ss; rm -rf /\n");
  // Start-up ended before the station's programs.
  EXPECT_TRUE(l->programs().empty());
  EXPECT_TRUE(said_->lines.empty());
}

TEST_F(Update, WithoutTheScriptStartUpGoesOnAndTellsOnce)
{
  st_.conf();
  write_file(st_.dir.path() / "doupdate", "");
  auto l = start(Edition::sidecar);
  ASSERT_TRUE(l->running());
  EXPECT_FALSE(marker());
  EXPECT_EQ(said_->lines, std::vector<std::string>{"Velmora Launcher: No update script found. Starting normally."});
  ASSERT_TRUE(st_.wait_up("door"));
  ASSERT_TRUE(stop_launcher(*l));

  // The request was used up: the next start says nothing.
  l = start(Edition::sidecar);
  ASSERT_TRUE(l->running());
  EXPECT_TRUE(said_->lines.empty());
  ASSERT_TRUE(stop_launcher(*l));
}

TEST_F(Update, AScriptThatCannotRunKeepsTheRequest)
{
  st_.program("velupd.sh", "exit 0");
  fs::permissions(st_.dir.path() / "velupd.sh", fs::perms(0644));
  st_.conf();
  write_file(st_.dir.path() / "doupdate", "");
  auto l = start(Edition::sidecar);
  ASSERT_TRUE(l->running());
  EXPECT_TRUE(marker());  // tried again at the next start
  ASSERT_EQ(said_->lines.size(), 1u);
  EXPECT_EQ(said_->lines[0], "Velmora Launcher - " + st_.dir.slash() +
                                 "velupd.sh is not executable: The update could not be started. Starting normally.");
  ASSERT_TRUE(stop_launcher(*l));
}

TEST_F(Update, AskedForWhenTheFrontEndEnds)
{
  st_.program("quillfrontend", "while [ ! -f \"$(dirname \"$0\")/front.quit\" ]; do sleep 0.05; done");
  script();
  st_.conf();
  auto l = start(Edition::launcher);
  ASSERT_TRUE(l->running());
  // The run file: executable, the front end with the run file's own
  // arguments, the end marker last.
  const fs::path run = st_.dir.path() / "run.sh";
  struct stat s {};
  ASSERT_EQ(stat(run.c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0755u);
  EXPECT_EQ(slurp(run),
            "#!/bin/sh\n# Enter commands to run velmora here\n\"$(dirname \"$0\")\"/'quillfrontend' "
            "\"$@\"\n# End commands here\necho '$$finished$$'\n");
  ASSERT_TRUE(st_.wait_up("door"));

  // The tray's request while the front end runs, then the front end ends:
  // without a display the question takes Yes.
  parts_->updates.requestUpdate();
  EXPECT_TRUE(marker());
  write_file(st_.dir.path() / "front.quit", "");
  ASSERT_TRUE(wait_until([&] {
    l->runPass();
    return l->hasEnded();
  }));
  EXPECT_EQ(said_->count("Velmora needs to be closed for the update to begin."), 1);
  EXPECT_EQ(said_->count("Do the update now and restart Velmora?"), 1);
  EXPECT_TRUE(st_.stopped("door"));
  EXPECT_FALSE(marker());
  ASSERT_TRUE(wait_until([&] { return fs::exists(st_.dir.path() / "velupd.args"); }));
  EXPECT_EQ(l->exitStatus(), 0);
}

}  // namespace
