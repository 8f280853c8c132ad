#pragma once
// Zones and their nodes, shared by both consoles. Zone records are read from
// the zone table and changed only through the manager; node data is always
// fetched from the zone itself with a zone token (the installation's manager
// code and the zone's secret key). No reply ever carries a secret key.
#include "admin_common/console/system_views.h"

namespace tarni::admin::console {

// The zone's reply keys (never its secret key), "stat" when `with_stat`
// (null unless given), then its times.
nlohmann::ordered_json ZoneReply(const Zone& z, const std::optional<nlohmann::ordered_json>& stat, bool with_stat);

// System console: GET/POST "/tarni/zones", GET/PUT/DELETE "/tarni/zones/:id",
// GET/PUT "/tarni/zones/:zone_id/nodes/:node_id".
void GetZonesView(utils::http::Context& c, const ConsoleScope& s);
void CreateZoneView(utils::http::Context& c, const ConsoleScope& s);
void GetZoneView(utils::http::Context& c, const ConsoleScope& s);
void EditZoneView(utils::http::Context& c, const ConsoleScope& s);
void DeleteZoneView(utils::http::Context& c, const ConsoleScope& s);
void GetNodeView(utils::http::Context& c, const ConsoleScope& s);
void EditNodeView(utils::http::Context& c, const ConsoleScope& s);
// A zone's reply record with "stat" null; never its secret key.
nlohmann::ordered_json NewZoneRecord(const Zone& z);
// Company console: GET "/tarni/company/zones", the zones the scope's company may use.
void GetCompanyZonesView(utils::http::Context& c, const ConsoleScope& s);

}  // namespace tarni::admin::console
