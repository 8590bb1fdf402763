#include "updates.h"

#include <signal.h>
#include <unistd.h>

#include <QProcess>
#include <QProcessEnvironment>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "database.h"
#include "quilldb/shellconf.h"

namespace {

// Whether a script reads the password from its environment: it names the
// variable. Read up to the size of any real script.
bool reads_password_variable(const std::string &script)
{
  std::ifstream in(script, std::ios::binary);
  std::string text(1 << 20, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text.find(UPDATE_PASSWORD_VARIABLE) != std::string::npos;
}

}  // namespace

Updates::Updates(Dialogs &dialogs, ProcessKiller &killer, Log log, QObject *parent)
    : QObject(parent), dialogs_(dialogs), killer_(killer), log_(std::move(log))
{
}

std::string Updates::script() const
{
  // The installation's: beside the launcher, or in its data folder.
  for (const std::string &folder : places_.programFolders())
    if (fileExists(folder + UPDATE_SCRIPT))
      return folder + UPDATE_SCRIPT;
  return "";
}

void Updates::requestUpdate()
{
  const std::string marker = places_.updateMarker();
  if (const auto failure = shellconf::write_file_atomic(marker, "", 0644)) {
    log_("cannot write " + marker + ": " + *failure);
    dialogs_.message(
        QStringLiteral("You do not have sufficient rights to do an update. Please restart as Administrator."));
    return;
  }
  log_("an update is asked for at the next start");
  dialogs_.message(QStringLiteral("Velmora needs to be closed for the update to begin."));
}

void Updates::cannotStart(const std::string &why, const std::function<void(bool)> &then)
{
  log_("the update cannot start: " + why);
  shellconf::write_file_atomic(places_.updateMarker(), "", 0644);
  dialogs_.message(QStringLiteral("The update could not be started. Starting normally."), failureTitle(why));
  then(false);
}

void Updates::runUpdate(const DatabaseSettings &database, std::function<void(bool)> then)
{
  const std::string marker = places_.updateMarker();
  if (!fileExists(marker))
    return then(false);
  // Gone first: without the script the message comes once per request.
  std::error_code ec;
  std::filesystem::remove(marker, ec);
  if (ec)
    log_("cannot remove " + marker + ": " + ec.message());
  const std::string script = this->script();
  if (script.empty()) {
    log_("an update was asked for, but there is no " + std::string(UPDATE_SCRIPT) + " in " + places_.program_dir);
    dialogs_.message(QStringLiteral("No update script found. Starting normally."));
    return then(false);
  }
  if (::access(script.c_str(), X_OK) != 0)
    return cannotStart(script + " is not executable", then);
  auto *task = new DatabaseTask(database, QUERY_APPLICATION, this);
  auto credentials = std::make_shared<std::pair<std::string, std::string>>();
  task->run("SELECT te_username, te_password FROM config", {}, [credentials](const pgconn::Result &r) {
    *credentials = {r.text(0, "te_username"), r.text(0, "te_password")};
  });
  connect(task, &DatabaseTask::failed, this, [this, then](const DbError &e) { cannotStart(e.description, then); });
  connect(task, &DatabaseTask::done, this, [this, script, credentials, then] {
    // The product's programs go first, whoever started them, so that the
    // script finds their files free.
    for (const std::string &name : named_)
      killer_.killByName(name);
    killer_.whenAllGone(this, [this, script, credentials, then] {
      startScript(script, credentials->first, credentials->second, then);
    });
  });
  task->finish();
}

void Updates::startScript(const std::string &script, const std::string &user, const std::string &password,
                          const std::function<void(bool)> &then)
{
  // Started on its own (it outlives the launcher), with an argument list:
  // the credentials are never parsed by a shell, and never logged.
  QProcess p;
  p.setProgram(QString::fromStdString(script));
  p.setWorkingDirectory(QString::fromStdString(places_.programFolders().front()));
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QString::fromUtf8(UPDATE_USER_VARIABLE), QString::fromStdString(user));
  env.insert(QString::fromUtf8(UPDATE_PASSWORD_VARIABLE), QString::fromStdString(password));
  p.setProcessEnvironment(env);
  QStringList arguments = {QString::fromStdString(user)};
  if (!reads_password_variable(script)) {
    log_(script +
         " takes the password as its second argument, which every user of this computer can see while "
         "it runs; make it read $" +
         UPDATE_PASSWORD_VARIABLE + " instead");
    arguments << QString::fromStdString(password);
  }
  p.setArguments(arguments);
  p.setChildProcessModifier([] {
    // The launcher blocks its stop signals to read them from a descriptor;
    // the script must get them the ordinary way.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
  });
  if (!p.startDetached())
    return cannotStart("cannot start " + script, then);
  log_("started the update script " + script + "; ending");
  then(true);
}
