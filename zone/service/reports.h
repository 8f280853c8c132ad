#pragma once
// Reports and relays to the transfer services of the zone's table
// manage_center. Every call carries "Authorization: Bearer <zone token>":
// HS256 with iss = this zone's id and aud = the transfer service's code name
// (a plain string), key = zone-token salt + zone key. Tokens are kept in
// memory per (zone id, code name) together with a digest of the key that
// signed them, so a new key is used by the next call.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "wire/transfer/records.h"
#include "wire/error/error.h"
#include "utils/utils/db/db.h"
#include "utils/utils/jwt/jwt.h"
#include "utils/utils/status/status.h"
#include "zone/models/models.h"
#include "zone/service/side_work.h"

namespace tarni::zone::service {

namespace tmsg = transfer::msg;
using TransferError = transfer::service::Error;
template <class T>
using TransferResult = utils::BasicResult<T, TransferError>;

struct ReportOptions {
  std::shared_ptr<utils::db::Database> db;
  models::Zone zone;
  std::string zone_token_salt = utils::jwt::kDefaultZoneTokenSalt;
  std::chrono::milliseconds report_timeout{5000};   // task states
  std::chrono::milliseconds relay_timeout{30000};   // the relays
};

// The manage_center rows read ahead of a task-state batch (with the node
// token check's row, before the batch's code names are known). A group whose
// code name equals a row's byte for byte uses that row: the code names are
// unique under the table's collation, so it is the row a read by code name
// finds. Any other group, and every group of a batch without these rows,
// reads its row by code name.
struct CentersAhead {
  std::vector<models::ManageCenter> rows;
};

class Reporter {
 public:
  explicit Reporter(ReportOptions o) : o_(std::move(o)), tokens_(o_.zone_token_salt) {}

  // The zone token for a transfer service.
  utils::Result<std::string> GetJWT(const std::string& codename);

  struct Report {
    std::vector<tmsg::TaskState> refused;  // handed back to the node
    utils::Status status;                  // why, when anything was refused
  };
  // Posts the states to the transfer service of that code name. A 200 with
  // [] or null: all accepted. A 200 with a list: those were refused. Any
  // other outcome refuses the whole list.
  // `ahead`: the rows read ahead, when they were.
  Report ReportTaskStates(const std::string& codename, const std::vector<tmsg::TaskState>& states,
                          const CentersAhead* ahead = nullptr);

  // A node's batch: grouped by manage_center_codename (report order kept in
  // each group), the groups sent at the same time; the refused states of
  // every group, in batch order, or none. `ahead`: the rows read ahead of
  // the batch, when they were.
  std::vector<tmsg::TaskState> ForwardTaskStates(const std::vector<tmsg::TaskState>& states,
                                                 const CentersAhead* ahead = nullptr);

  // POST of a JSON body to "/tarni/api/v1" + path of the first transfer
  // service (lowest id): the answer body on a status 200-299; else 404/0
  // with the failure's text when the call failed, the status with errno 0
  // and an empty text for any other status, 500/151 when the table cannot
  // be read, 500/120 when it is empty.
  TransferResult<std::string> PostTransfer(const std::string& path, const std::string& json_body);

 private:
  ReportOptions o_;
  utils::jwt::ZoneTokenCache tokens_;
};

}  // namespace tarni::zone::service
