/*
 * Turns request bodies into zone records and checks storage names. Both decoders first parse the
 * body to a JSON object, then look at its raw keys for what the decoded fields cannot tell, and
 * then fill the record.
 */
#include "wire/zone/records.h"

#include <cctype>

namespace tarni::zone::msg {

namespace {

std::string Lower(std::string s) {
  // tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

utils::Status ParseObject(std::string_view body, json::Value& j) {
  if (auto e = json::Parse(body, j); !e.ok()) return e;
  if (!j.is_object()) return utils::Error::Invalid("the body is not a JSON object");
  return {};
}

}  // namespace

bool ValidStorageName(std::string_view name) {
  // The length 3 is given because a view built from the bare literal would end before the NUL.
  return !name.empty() && name.find_first_of(std::string_view("@/\0", 3)) == std::string_view::npos;
}

bool ValidStorages(const std::vector<StorageInfo>& storages) {
  for (const auto& s : storages)
    if (!ValidStorageName(s.name)) return false;
  return true;
}

std::string EncodeKeepalive(const NodeKeepaliveReq& r) { return r.info ? json::Encode(*r.info) : "{}"; }

utils::Status DecodeRegister(std::string_view body, NodeRegisterReq& out) {
  json::Value j;
  if (auto e = ParseObject(body, j); !e.ok()) return e;
  // Once decoded, an absent "aws" and an empty one are both an empty map. The flag is set but not
  // cleared here, so pass a fresh record.
  for (auto it = j.begin(); it != j.end(); ++it)
    if (Lower(it.key()) == "aws" && !it->is_null()) out.has_aws = true;
  return json::FromValue(j, out);
}

utils::Status DecodeKeepalive(std::string_view body, NodeKeepaliveReq& out) {
  json::Value j;
  if (auto e = ParseObject(body, j); !e.ok()) return e;
  static const char* kKeys[] = {"cpu_usage",          "mem_usage",          "storages",
                                "total_storage_size", "free_storage_size",  "rx_bandwidth_usage",
                                "tx_bandwidth_usage", "upload_tasks_num",   "download_tasks_num"};
  bool any = false;
  for (auto it = j.begin(); it != j.end() && !any; ++it)
    for (const char* k : kKeys)
      if (Lower(it.key()) == k) any = true;
  out.info.reset();
  if (!any) return {};
  // Decoded into a local, so a field of the wrong type leaves out.info empty.
  NodeInfo info;
  if (auto e = json::FromValue(j, info); !e.ok()) return e;
  out.info = std::move(info);
  return {};
}

}  // namespace tarni::zone::msg
