#pragma once
// The zone call of a package deletion through the transfer program's zone
// client: DELETE /zone/api/v1/files at the zone, signed with the zone's token.
//
//   auto tokens = std::make_shared<rpc::ZoneTokens>(settings.zone_token_salt, codename);
//   core::RpcZoneFiles zone_files(tokens, settings.zone_timeout);
//   options.zone_files = &zone_files;
#include <chrono>
#include <memory>

#include "transfer/service/core/packages/package_job.h"
#include "transfer/service/rpc/rpc.h"

namespace tarni::transfer::core {

class RpcZoneFiles : public ZoneFilesClient {
 public:
  RpcZoneFiles(std::shared_ptr<rpc::ZoneTokens> tokens, std::chrono::milliseconds timeout)
      : tokens_(std::move(tokens)), timeout_(timeout) {}
  utils::Status DeleteFiles(const msg::ZoneA& zone, const std::vector<msg::FileInfo>& files) override {
    rpc::Zone z(zone, tokens_, timeout_);
    return z.DeleteFiles(files);
  }

 private:
  std::shared_ptr<rpc::ZoneTokens> tokens_;
  std::chrono::milliseconds timeout_;
};

}  // namespace tarni::transfer::core
