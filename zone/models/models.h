#pragma once
// The zone's durable state: the tables node, config and manage_center, the
// zone identity (config row "zone") and the bandwidth given to cloud nodes.
//
// Every lookup of a missing row fails with NotExist() (kind kNotFound, text
// "model not existed"); other database errors are returned unchanged. The
// operations run on any db::Executor, so a caller's transaction is used and
// never committed here.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utils/utils/db/db.h"
#include "utils/utils/db/fields.h"
#include "utils/utils/ids/ids.h"
#include "utils/utils/json/json.h"
#include "utils/utils/status/status.h"

namespace tarni::zone::models {

namespace db = tarni::utils::db;
using utils::Result;
using utils::Status;

// "model not existed".
utils::Error NotExist();
bool IsNotExist(const utils::Error& e);

// Node types of the registration.
inline constexpr const char* kNodeCommon = "common";
inline constexpr const char* kNodeAws = "aws";

// One registered transfer node.
struct Node {
  std::string id;
  std::string password;  // hex SHA-256 digest of the node password; the password itself is never stored
  std::string addr;
  bool enable = false;
  bool forbidden = false;
  std::string public_ip;
  int64_t priority = 0;
  uint64_t rx_bandwidth = 0;
  uint64_t tx_bandwidth = 0;
  std::string description;
  std::string interface_addr;
  std::optional<db::TimePoint> last_login_at;
  std::optional<db::TimePoint> last_update_at;
  std::optional<db::TimePoint> create_at;
  std::optional<db::TimePoint> update_at;
  std::string type;  // "common" or "aws": how the row was registered
  std::optional<db::TimePoint> registered_at;  // the last registration

  static const db::Fields<Node>& Schema();
};

// Widths of the operator's texts.
inline constexpr size_t kDescriptionMax = 100;
inline constexpr size_t kInterfaceAddrMax = 100;

struct Config {
  int64_t id = 0;
  std::string name;
  std::string content;
  std::optional<db::TimePoint> create_at;
  std::optional<db::TimePoint> update_at;
  static const db::Fields<Config>& Schema();
};

struct ManageCenter {
  int64_t id = 0;
  std::string codename;
  std::string url;
  std::string description;
  static const db::Fields<ManageCenter>& Schema();
};

// The zone identity: content of the config row "zone".
struct Zone {
  std::string id;
  std::string key;
  TARNI_JSON(s, f) {
    f("id", s.id);
    f("key", s.key);
  }
};

inline constexpr const char* kZoneConfigName = "zone";

// Creates the missing tables node, config and manage_center and their
// missing columns and indexes (nothing is dropped).
Status SyncTables(db::Database& d);

Result<Node> GetNode(db::Executor& ex, const std::string& id);
Result<std::vector<Node>> GetNodes(db::Executor& ex);
// Inserts the row; create_at and update_at become now.
Status InsertNode(db::Executor& ex, Node& n);
// Writes only the named columns (and update_at, which becomes now) of the
// row with the record's id; a row that is not there is NotExist().
Status UpdateNode(db::Executor& ex, Node& n, std::vector<std::string> columns);
// As UpdateNode, but only where the row's type is `type` (a guarded
// overwrite): NotExist() when no such row matched.
Status UpdateNodeOfType(db::Executor& ex, Node& n, std::vector<std::string> columns, const std::string& type);
// A new registration of the cloud node's row, in one statement: writes the
// named columns, registered_at (the record's, else now) and update_at where the row has the
// type "aws" and no registration of it is pending, that is, it logged in
// (enable set) since its last registration or that registration was made
// before `pending_cutoff`. NotExist() when no row matched (another type, no
// row, or a pending registration: the caller reads the row to tell which).
Status ReRegisterCloudNode(db::Executor& ex, Node& n, std::vector<std::string> columns, db::TimePoint pending_cutoff);

// The config row "zone" decoded; NotExist() without the row, the JSON
// reader's error (kInvalidArgument) when its content is not such JSON.
Result<Zone> GetZone(db::Executor& ex);
// Writes the content of the named config row, inserting it when missing.
Status PutConfig(db::Executor& ex, const std::string& name, const std::string& content);

Result<ManageCenter> GetManageCenter(db::Executor& ex, const std::string& codename);
Result<std::vector<ManageCenter>> GetManageCenters(db::Executor& ex);

// A node's row and every manage_center row (lowest id first), in one
// statement: what GetNode and GetManageCenters give, read at one moment.
// NotExist() without the node's row. A failure of the statement says
// nothing about which table could not be read: the caller that must tell
// reads them apart.
struct NodeAndCenters {
  Node node;
  std::vector<ManageCenter> centers;
};
Result<NodeAndCenters> GetNodeAndManageCenters(db::Executor& ex, const std::string& id);

// Receive and transmit bandwidth of a cloud instance type (100 for a type
// that is not listed).
uint64_t InstanceTypeRxBandwidth(const std::string& instance_type);
uint64_t InstanceTypeTxBandwidth(const std::string& instance_type);

// True for 24 lower-case or upper-case hexadecimal digits (a common node's id).
inline bool IsObjectId(const std::string& s) { return utils::IsObjectId(s, utils::HexCase::kAny); }
// True for a cloud instance id: "i-" and hexadecimal digits, 24 characters at most.
bool IsInstanceId(const std::string& s);
// True for an IPv4 or IPv6 address in text form (the node addresses an
// operator edits and a cloud node registers with).
bool IsIpAddress(const std::string& s);
// Either form.
inline bool IsNodeId(const std::string& s) { return IsObjectId(s) || IsInstanceId(s); }

}  // namespace tarni::zone::models
