// The station: the number that ties this workstation to its rows of
// managedprogram, and the rows themselves.
//
// Setting a station up is one transaction that holds the station lock
// (pg_advisory_xact_lock): a new workstation takes one more than the largest
// station number, and a station without rows gets copies of the template
// rows (machineid NULL) running from the launcher's folder. Four new
// workstations started together therefore get four numbers, and each
// station's templates are copied once.
#pragma once

#include <QObject>

#include <functional>
#include <string>
#include <vector>

#include "database.h"
#include "programs.h"
#include "supervisor.h"

// The outcome of a station's set-up.
struct StationSetUp {
  std::string stationid;  // the station (new, or as it was)
  bool assigned = false;  // a new number was taken
  int copied = 0;         // template rows copied for it
};

// Sets the station up: `stationid` empty takes a new number. `folder` is the
// path the copied rows run from; the sidecar drops its station's rows
// without an executable. done() or failed() follows.
DatabaseTask *setUpStation(const DatabaseSettings &database, const std::string &stationid, const std::string &folder,
                           Edition edition, QObject *parent, std::function<void(const StationSetUp &)> done);

// The station's rows (the sidecar drops those without an executable first).
DatabaseTask *loadStationRows(const DatabaseSettings &database, const std::string &stationid, Edition edition,
                              QObject *parent, std::function<void(std::vector<ProgramRow>)> done);
