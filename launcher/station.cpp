#include "station.h"

#include <cstdlib>
#include <memory>

namespace {

// Held by every launcher that sets a station up, until its transaction
// ends: the number it takes and the rows it copies are seen by the next one.
constexpr const char *kStationLock = "SELECT pg_advisory_xact_lock(hashtext('velmora: station set-up'))";

constexpr const char *kNewStation =
    "SELECT COALESCE((SELECT max(to_number('0' || machineid::TEXT, '999999')) AS stationid "
    "FROM managedprogram), '0') AS stationid";

constexpr const char *kStationRows =
    "SELECT COALESCE((SELECT count(id) FROM managedprogram WHERE machineid = $1),0) as cnt";

// The rows without a station are the templates of a new one; each copy runs
// from the launcher's folder.
constexpr const char *kCopyTemplates =
    "INSERT INTO managedprogram (name, executable, arguments, runonstart, restartonfailure, path, machineid) "
    "SELECT name, executable, arguments, runonstart, restartonfailure, $1, $2 FROM managedprogram "
    "WHERE machineid IS NULL";

constexpr const char *kDropEmpty = "DELETE FROM managedprogram WHERE executable = '' AND machineid = $1";

// The leading whole number of a numeric text ("12", "12.0"); 0 when none.
long long whole_number(const std::string &text) { return std::strtoll(text.c_str(), nullptr, 10); }

}  // namespace

DatabaseTask *setUpStation(const DatabaseSettings &database, const std::string &stationid, const std::string &folder,
                           Edition edition, QObject *parent, std::function<void(const StationSetUp &)> done)
{
  auto *task = new DatabaseTask(database, QUERY_APPLICATION, parent);
  auto outcome = std::make_shared<StationSetUp>();
  outcome->stationid = stationid;
  const auto copy = [task, outcome, folder, edition] {
    task->run(kCopyTemplates, {folder, outcome->stationid}, [outcome](const pgconn::Result &r) {
      outcome->copied = std::atoi(PQcmdTuples(const_cast<PGresult *>(r.pg())));
    });
    if (edition == Edition::sidecar)
      task->run(kDropEmpty, {outcome->stationid});
    task->run("COMMIT");
    task->finish();
  };
  task->run("BEGIN");
  task->run(kStationLock);
  if (stationid.empty()) {
    task->run(kNewStation, {}, [outcome, copy](const pgconn::Result &r) {
      outcome->stationid = std::to_string(whole_number(r.text(0, "stationid")) + 1);
      outcome->assigned = true;
      copy();
    });
  } else {
    task->run(kStationRows, {stationid}, [task, copy](const pgconn::Result &r) {
      if (whole_number(r.text(0, "cnt")) > 0) {
        // Set up already: nothing is copied.
        task->run("COMMIT");
        task->finish();
        return;
      }
      copy();
    });
  }
  QObject::connect(task, &DatabaseTask::done, task, [outcome, done = std::move(done)] { done(*outcome); });
  return task;
}

DatabaseTask *loadStationRows(const DatabaseSettings &database, const std::string &stationid, Edition edition,
                              QObject *parent, std::function<void(std::vector<ProgramRow>)> done)
{
  auto *task = new DatabaseTask(database, QUERY_APPLICATION, parent);
  // The sidecar never runs a row without an executable; it drops its own.
  if (edition == Edition::sidecar)
    task->run(kDropEmpty, {stationid});
  task->run(
      "SELECT id, name, path, executable, arguments, runonstart, restartonfailure, machineid "
      "FROM managedprogram WHERE machineid = $1",
      {stationid}, [done = std::move(done)](const pgconn::Result &r) {
        std::vector<ProgramRow> rows;
        for (int i = 0; i < r.rows(); ++i) {
          ProgramRow row;
          row.id = std::atoi(r.text(i, "id").c_str());
          row.name = r.text(i, "name");
          row.path = r.text(i, "path");
          row.executable = r.text(i, "executable");
          row.arguments = r.text(i, "arguments");
          row.runonstart = readsAsOne(r.value(i, r.column("runonstart")));
          row.restartonfailure = readsAsNonZero(r.value(i, r.column("restartonfailure")));
          rows.push_back(std::move(row));
        }
        done(std::move(rows));
      });
  task->finish();
  return task;
}
