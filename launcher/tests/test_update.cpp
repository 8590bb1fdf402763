// Updates against a fresh database, without a display: the marker left by
// the tray's request (also in a folder the launcher may not write to), the
// update script started with the credentials of table config once the
// product's programs are gone (the password in its environment, never on its
// command line for other users to see), start-up going on without the
// script, the update when the front end ends; and the run file the front end
// is started through.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "launcher_test.h"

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
    auto l = std::make_unique<Launcher>(st_.options(edition));
    said_ = std::make_unique<Said>(l->dialogs());
    EXPECT_TRUE(launcher_test::start(*l));
    return l;
  }
  // A script in the old form: its arguments, one a line, in velupd.args.
  void script()
  {
    st_.program("velupd.sh", "for a in \"$@\"; do echo \"$a\"; done > \"$(dirname \"$0\")/velupd.args\"");
  }
  std::string args() const { return slurp(st_.dir.path() / "velupd.args"); }
  bool marker() const { return fs::exists(st_.dir.path() / "doupdate"); }

  Station st_{"launcher_update"};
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
  // Its arguments came as they are, never through a shell; an old script
  // still gets the password as its second one.
  ASSERT_TRUE(wait_until([&] { return args().ends_with("\n"); }));
  EXPECT_EQ(args(), "upd user\np$ss; rm -rf /\n");
  // Start-up ended before the station's programs.
  EXPECT_EQ(l->supervisor().size(), 0u);
  EXPECT_TRUE(said_->lines.empty());
}

// A script that reads the password from its environment gets it only there:
// other users see the command line of a running process, never its
// environment.
TEST_F(Update, ThePasswordIsNoArgumentOfAScriptThatReadsItsEnvironment)
{
  st_.program("velupd.sh",
              "d=\"$(dirname \"$0\")\"\n"
              "tr '\\0' '\\n' < /proc/$$/cmdline > \"$d/velupd.cmdline\"\n"
              "printf '%s|%s|%s\\n' \"$1\" \"$VELMORA_TE_USERNAME\" \"$VELMORA_TE_PASSWORD\" > \"$d/velupd.args\"");
  st_.conf();
  write_file(st_.dir.path() / "doupdate", "");
  auto l = start(Edition::sidecar);
  EXPECT_TRUE(l->hasEnded());
  ASSERT_TRUE(wait_until([&] { return args().ends_with("\n"); }));
  EXPECT_EQ(args(), "upd user|upd user|p$ss; rm -rf /\n");
  const std::string cmdline = slurp(st_.dir.path() / "velupd.cmdline");
  EXPECT_EQ(cmdline.find("p$ss"), std::string::npos) << cmdline;
  EXPECT_NE(cmdline.find("upd user"), std::string::npos) << cmdline;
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
  l->updates().requestUpdate();
  EXPECT_TRUE(marker());
  write_file(st_.dir.path() / "front.quit", "");
  ASSERT_TRUE(wait_until([&] {
    l->pass();
    return l->hasEnded();
  }));
  EXPECT_EQ(said_->count("Velmora needs to be closed for the update to begin."), 1);
  EXPECT_EQ(said_->count("Do the update now and restart Velmora?"), 1);
  EXPECT_TRUE(st_.stopped("door"));
  EXPECT_FALSE(marker());
  ASSERT_TRUE(wait_until([&] { return fs::exists(st_.dir.path() / "velupd.args"); }));
  EXPECT_EQ(l->exitStatus(), 0);
}

TEST(UpdateRequest, InAFolderTheLauncherMayNotWriteTo)
{
  TempDir dir("launcher-update");
  Dialogs dialogs(false);
  ProcessKiller killer;
  Updates updates(dialogs, killer, [](const std::string &) {});
  updates.setPlaces(placesIn(dir.slash()));
  Said said(dialogs);
  updates.requestUpdate();
  EXPECT_TRUE(fs::exists(dir.path() / "doupdate"));
  EXPECT_EQ(said.lines,
            std::vector<std::string>{"Velmora Launcher: Velmora needs to be closed for the update to begin."});
  fs::remove(dir.path() / "doupdate");

  // Read-only for the launcher: as root permissions do not hold, so the
  // request is made by a child that is nobody in a user namespace of its own.
  fs::permissions(dir.path(), fs::perms(0555));
  const pid_t child = fork();
  if (child == 0) {
    if (geteuid() == 0 && unshare(CLONE_NEWUSER) != 0)
      _exit(77);
    Said inner(dialogs);
    updates.requestUpdate();
    const bool told =
        inner.lines ==
        std::vector<std::string>{
            "Velmora Launcher: You do not have sufficient rights to do an update. Please restart as Administrator."};
    _exit(told && !fs::exists(dir.path() / "doupdate") ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  fs::permissions(dir.path(), fs::perms(0755));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
    GTEST_SKIP() << "no user namespaces here";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
