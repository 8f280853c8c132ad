// The console's change of the server configuration.
#include <optional>
#include <string>

#include "manager/app/console_kit.h"
#include "utils/appkit/applog.h"
#include "utils/utils/json/json.h"

namespace tarni::manager::app {
namespace {

class ServerConfigRoutes : public ConsoleRoutes {
 public:
  using ConsoleRoutes::ConsoleRoutes;

  // Checks the whole body before storing anything, so one bad field refuses the entire change.
  // Fields left out stay unset in the request and skip their checks.
  void EditServerConfig(http::Context& c) {
    UpdateServerConfigReq req;
    if (!json::Decode(c.req.body, req).ok()) return Fail(c, 400, kErrBadParam);
    struct Text {
      std::optional<std::string>* v;
      size_t max_bytes;
    };
    // The limits count bytes, not characters: a server_name of 40 three-byte characters is 120
    // bytes and is refused at 100.
    for (Text t : {Text{&req.version, 45}, Text{&req.tarni_manager_code, 24}, Text{&req.server_name, 100},
                   Text{&req.host_name, 100}}) {
      // Text is trimmed in place before it is measured, so surrounding blanks do not count and are
      // not stored.
      if (!*t.v) continue;
      **t.v = Trim(**t.v);
      if ((*t.v)->size() > t.max_bytes) return Fail(c, 400, kErrBadParam);
    }
    for (const auto* v : {&req.compatibility_s, &req.compatibility_e, &req.max_available_traffic, &req.max_upload_bps,
                          &req.max_download_bps, &req.calcu_traffic_interval, &req.package_expire,
                          &req.package_delete_expire, &req.security_group})
      if (*v && **v < 0) return Fail(c, 400, kErrBadParam);
    // The negated comparison also refuses a NaN, for which a plain "< 0" test would be false.
    for (const auto* v : {&req.overdraw_n, &req.size_n})
      if (*v && !(**v >= 0)) return Fail(c, 400, kErrBadParam);
    for (const auto* v : {&req.project_max_segs_num, &req.project_min_seg_size, &req.project_max_seg_size})
      if (*v && **v <= 0) return Fail(c, 400, kErrBadParam);
    if (auto st = store().UpdateServerConfig(req); !st.ok()) {
      APPLOG_ERROR("PUT server_config: " << st.error().message);
      return Fail(c, 500, kErrServerConfigStore);
    }
    // Follows the successful store, so a refused update leaves the running link host unchanged.
    if (req.host_name) d_.link_host->Set(*req.host_name);
    Done(c);
  }

};

}  // namespace

void InstallServerConfigRoutes(const http::RouterGroup& priv, const WebDeps& d) {
  auto config = std::make_shared<ServerConfigRoutes>(d);
  priv.PUT("/server_config", Bind(config, &ServerConfigRoutes::EditServerConfig));
}

}  // namespace tarni::manager::app
