#pragma once
// The zone API records. Keys are written exactly as listed; reading ignores
// key case and unknown keys (utils/utils/json). The message records of the
// transfer service that the zone also carries are in wire/transfer.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/utils/json/json.h"

namespace tarni::zone::msg {

namespace json = tarni::utils::json;

struct NodeRegisterReq {
  int64_t priority = 0;
  std::string type;                        // "common" or "aws"
  std::map<std::string, std::string> aws;  // cloud instance metadata
  bool has_aws = false;                    // "aws" was present and not null (set by DecodeRegister)
  TARNI_JSON(s, f) {
    f("priority", s.priority);
    f("type", s.type);
    f("aws", s.aws, json::kOmitEmpty);
  }
};

struct NodeRegisterRsp {
  std::string node_id;
  std::string password;
  TARNI_JSON(s, f) {
    f("node_id", s.node_id);
    f("password", s.password);
  }
};

struct StorageInfo {
  std::string type;  // "fs", "nas" or "s3"
  std::string name;
  uint64_t total_size = 0;
  uint64_t free_size = 0;
  uint64_t cache_total_size = 0;
  uint64_t cache_used_size = 0;
  TARNI_JSON(s, f) {
    f("type", s.type);
    f("name", s.name);
    f("total_size", s.total_size);
    f("free_size", s.free_size);
    f("cache_total_size", s.cache_total_size);
    f("cache_used_size", s.cache_used_size);
  }
};

// A storage name a node may report: not empty, without "@" (the storage
// registry's labels are "<name>@<node id>"), "/" (storage URLs are split at
// it) or NUL.
bool ValidStorageName(std::string_view name);
// Every storage of the list has a valid name.
bool ValidStorages(const std::vector<StorageInfo>& storages);

struct NodeLoginReq {
  std::string id;
  std::string password;
  std::string version;
  std::string ubex_version;
  std::string os;
  std::vector<std::string> interface_addrs;
  std::vector<StorageInfo> storages;
  TARNI_JSON(s, f) {
    f("id", s.id);
    f("password", s.password);
    f("version", s.version);
    f("ubex_version", s.ubex_version);
    f("os", s.os);
    f("interface_addrs", s.interface_addrs);
    f("storages", s.storages);
  }
};

struct NodeLoginRsp {
  std::string token;
  std::string zone_id;
  TARNI_JSON(s, f) {
    f("Token", s.token);
    f("zone_id", s.zone_id);
  }
};

struct NodeInfo {
  int64_t cpu_usage = 0;
  int64_t mem_usage = 0;
  std::vector<StorageInfo> storages;
  uint64_t total_storage_size = 0;
  uint64_t free_storage_size = 0;
  uint64_t rx_bandwidth_usage = 0;
  uint64_t tx_bandwidth_usage = 0;
  int64_t upload_tasks_num = 0;
  int64_t download_tasks_num = 0;
  TARNI_JSON(s, f) {
    f("cpu_usage", s.cpu_usage);
    f("mem_usage", s.mem_usage);
    f("storages", s.storages);
    f("total_storage_size", s.total_storage_size);
    f("free_storage_size", s.free_storage_size);
    f("rx_bandwidth_usage", s.rx_bandwidth_usage);
    f("tx_bandwidth_usage", s.tx_bandwidth_usage);
    f("upload_tasks_num", s.upload_tasks_num);
    f("download_tasks_num", s.download_tasks_num);
  }
};

// A keep-alive: the keys of a NodeInfo at the top level of the body. A body
// with none of them carries no node information.
struct NodeKeepaliveReq {
  std::optional<NodeInfo> info;
};
// Encodes the keep-alive as the node sends it ("{}" without information).
std::string EncodeKeepalive(const NodeKeepaliveReq& r);

// Reads a registration ("aws" present: has_aws) and a keep-alive; a body that
// is not a JSON object, or a field of the wrong type, is an error.
utils::Status DecodeRegister(std::string_view body, NodeRegisterReq& out);
utils::Status DecodeKeepalive(std::string_view body, NodeKeepaliveReq& out);

struct NodeDetail {
  std::string id;
  std::string public_address;
  std::string interface_address;
  uint64_t rx_bandwidth = 0;
  uint64_t tx_bandwidth = 0;
  std::string description;
  int64_t last_login_at = 0;
  bool is_online = false;
  std::string version;
  std::string ubex_version;
  std::string os;
  uint64_t uptime = 0;
  int64_t cpu_usage = 0;
  int64_t mem_usage = 0;
  uint64_t total_storage_size = 0;
  uint64_t free_storage_size = 0;
  uint64_t rx_bandwidth_usage = 0;
  uint64_t tx_bandwidth_usage = 0;
  int64_t upload_tasks_num = 0;
  int64_t download_tasks_num = 0;
  TARNI_JSON(s, f) {
    f("id", s.id);
    f("public_address", s.public_address);
    f("interface_address", s.interface_address);
    f("rx_bandwidth", s.rx_bandwidth);
    f("tx_bandwidth", s.tx_bandwidth);
    f("description", s.description);
    f("last_login_at", s.last_login_at);
    f("is_online", s.is_online);
    f("version", s.version);
    f("ubex_version", s.ubex_version);
    f("os", s.os);
    f("uptime", s.uptime);
    f("cpu_usage", s.cpu_usage);
    f("mem_usage", s.mem_usage);
    f("total_storage_size", s.total_storage_size);
    f("free_storage_size", s.free_storage_size);
    f("rx_bandwidth_usage", s.rx_bandwidth_usage);
    f("tx_bandwidth_usage", s.tx_bandwidth_usage);
    f("upload_tasks_num", s.upload_tasks_num);
    f("download_tasks_num", s.download_tasks_num);
  }
};

// The answer of the node list.
struct NodeList {
  int64_t total = 0;
  std::vector<NodeDetail> nodes;
  TARNI_JSON(s, f) {
    f("total", s.total);
    f("nodes", s.nodes);
  }
};

// An operator's edit: an absent or null key leaves that column as it is.
struct NodeEdit {
  std::optional<std::string> public_address;
  std::optional<uint64_t> rx_bandwidth;
  std::optional<uint64_t> tx_bandwidth;
  std::optional<std::string> description;
  TARNI_JSON(s, f) {
    f("public_address", s.public_address, json::kOmitEmpty);
    f("rx_bandwidth", s.rx_bandwidth, json::kOmitEmpty);
    f("tx_bandwidth", s.tx_bandwidth, json::kOmitEmpty);
    f("description", s.description, json::kOmitEmpty);
  }
};

struct GetArchiveStorageSizeReq {
  std::vector<std::string> workspace_ids;
  TARNI_JSON(s, f) { f("workspace_ids", s.workspace_ids); }
};

}  // namespace tarni::zone::msg
