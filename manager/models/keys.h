#pragma once
// Every Redis key the manager builds. Each builder traces its key at trace
// level as "[cache key]：" followed by the key, with the secret part of
// session, password-reset, invitation, identity-code and share tokens
// replaced by "***" (TraceableKey), so a trace never hands out a token.
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/utils/ids/ids.h"

namespace tarni::manager::keys {

// The key as it may be traced: token families keep their prefix and any
// leading "<id>_" parts, the token itself becomes "***".
std::string TraceableKey(std::string_view key);
// Traces "[cache key]：" + TraceableKey(key) and returns the key.
std::string Traced(std::string key);

// ---- sessions and bindings ----
std::string Token(std::string_view token);            // tm_tk__<user id>_<40 hex>
std::string TokenPattern(std::string_view user_id);   // tm_tk__<user id>_* (the id must be checked first)
std::string AllTokensPattern();                       // tm_tk__* (every user's sessions)
std::string ActiveApp(std::string_view user_id);      // tm_aa__
std::string ActiveAppRemoved(std::string_view user_id);  // tm_aar_
std::string UserInfo(std::string_view user_id);       // tm_ui__
std::string UserByMail(std::string_view email);       // tm_gubm
std::string LoginErrorCount(std::string_view account);  // tm_lec_
std::string IdCode(std::string_view code);            // tm_ic__
std::string Invite(std::string_view code);            // tm_in__
std::string PasswordReset(std::string_view token);    // tm_prt__
std::string RequestToSend(std::string_view token);    // tm_urts
std::string PkgDownload(std::string_view token);      // tm_tkpd
std::string PkgDownloadUsers(std::string_view package_id);  // tm_urpd

// ---- configuration, zones, companies, quota, logs ----
std::string Company(std::string_view company_id);     // tm_gcbi_
std::string ZoneA(std::string_view zone_id);          // tm_gza_
std::string UserQuota(std::string_view user_id);      // tm_uq__
std::string UserQuotaReal(std::string_view user_id);  // tm_uqr_
std::string QuotaDetail(std::string_view user_id);    // tm_qqd_ (hash, field: the sort text)
std::string ProjectLog(std::string_view project_id, std::string_view begin, std::string_view end);  // tm_gpl__

// ---- workspace caches that user changes purge ----
std::string ProjectUsers(std::string_view project_id);  // tm_gpu_
std::string Projects(std::string_view user_id);          // tm_gps_ (hash)
std::string Group(std::string_view group_id);            // tm_gg__ (hash)
std::string Project(std::string_view project_id);        // tm_gp__ (hash)
std::string DefaultRecipients(std::string_view user_id, std::string_view project_id);  // tm_gdr_<user>_<workspace>
std::string Groups(std::string_view project_id, std::string_view user_id);  // tm_ggs_<workspace>_<user> (hash)

// ---- permission caches (the web API and the private API share them) ----
std::string GetKeyGetRolePermission(int64_t role_id);  // tm_gpor<role>, no separator
std::string GetKeyGetUserProjectPermissions(std::string_view user_id, std::string_view project_id,
                                            int64_t is_allowed);  // tm_gup_<user>_<workspace>_<0|1>

// ---- locks ----
std::string LockCalTraffic();                          // nv_lck__CalTraffic
std::string LockPackage(std::string_view package_id);  // nv_lck__<package id>
std::string LockZones();                               // nv_lck__zones

// The id check of the manager's keys and routes: 24 lower-case hexadecimal
// digits (user, workspace, zone ids), the default of utils::IsObjectId.
using utils::IsObjectId;

}  // namespace tarni::manager::keys
