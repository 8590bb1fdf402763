// Door messages for the notifier's tests: rows written the way the database
// side writes them (committed, then "doormsg" raised by the trigger), and
// the settings that point the notifier at a test database.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pgtest.hpp"

namespace popup_test {

struct DoorMsg {
  std::optional<std::string> doorid = "1";
  std::optional<std::string> memberid;  // joins member.image
  std::optional<std::string> message = "Alice Baker";
  std::optional<std::string> message2 = "Main entrance";
  std::optional<std::string> alerts = "";
  std::optional<std::string> colour = "00FF00";
  std::optional<std::string> colour2 = "FFFFFF";
  std::optional<std::string> soundid = "1";
  std::optional<std::string> image;  // the message's own picture (picture mode)
};

// Adds the row in its own transaction; returns its id.
inline int insert(PGconn *conn, const DoorMsg &m)
{
  return std::stoi(pgtest::scalar(
      conn,
      "INSERT INTO doormsg (doorid, memberid, message, message2, alerts, colour, colour2, soundid, image) "
      "VALUES ($1::integer, $2::integer, $3, $4, $5, $6, $7, $8, $9) RETURNING id",
      {m.doorid, m.memberid, m.message, m.message2, m.alerts, m.colour, m.colour2, m.soundid, m.image}));
}

// Adds n rows in one transaction (one notification); returns their ids.
inline std::vector<int> insert_batch(PGconn *conn, int n, const std::string &prefix = "Member ")
{
  std::vector<int> ids;
  for (const std::string &id : pgtest::column(
           conn,
           "INSERT INTO doormsg (doorid, message, message2, alerts, colour, colour2, soundid) "
           "SELECT 1, $1 || g, 'Main entrance', '', '00FF00', 'FFFFFF', '1' FROM generate_series(1, $2::integer) g "
           "RETURNING id",
           {prefix, std::to_string(n)}))
    ids.push_back(std::stoi(id));
  return ids;
}

// The notifier's database settings (key=value); its port key is database_port.
inline std::vector<std::string> popup_settings(const pgtest::Database &db)
{
  return {"db_host=" + db.cluster.socket_dir, "database_port=" + db.cluster.port, "db_name=" + db.name,
          "db_username=" + db.cluster.user};
}

}  // namespace popup_test
