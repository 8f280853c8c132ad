/*
 * Builds cache key names from a fixed prefix followed by ids, a code or a token. The builders go
 * through Build, which joins the parts and passes the key to Traced; that logs a masked form and
 * returns the full key. Masking depends on one prefix table, so a new kind of key that carries a
 * secret must be listed there too, or it is logged whole.
 */
#include "manager/models/keys.h"

#include "utils/appkit/applog.h"

namespace tarni::manager::keys {

namespace {

// No listed prefix is the beginning of another, so at most one entry matches a key and the order
// of the table does not matter.
struct TokenFamily {
  std::string_view prefix;
  bool keep_id_parts;  // keep "<id>_" parts before the token
};
// Families whose key carries a secret after the prefix.
constexpr TokenFamily kTokenFamilies[] = {
    {"tm_tk__", true}, {"tm_prt__", true}, {"tm_in__", true},
    {"tm_ic__", false}, {"tm_urts", false}, {"tm_tkpd", false},
};

// The views may point at temporaries made in the caller's argument list; they live until the call
// ends, and the text is copied here before that.
std::string Build(std::string_view prefix, std::string_view rest) {
  std::string k;
  k.reserve(prefix.size() + rest.size());
  k.append(prefix).append(rest);
  return Traced(std::move(k));
}

}  // namespace

// For example, "tm_tk__u1_abc" becomes "tm_tk__u1_***", "tm_ic__123456" becomes "tm_ic__***", and
// "tm_gp__p1" comes back unchanged. The result is for logs only and cannot be used to look up an
// entry.
std::string TraceableKey(std::string_view key) {
  for (const auto& fam : kTokenFamilies) {
    // substr stops at the end of the text, so a key shorter than the prefix simply does not match.
    if (key.substr(0, fam.prefix.size()) != fam.prefix) continue;
    std::string_view rest = key.substr(fam.prefix.size());
    std::string out(fam.prefix);
    if (fam.keep_id_parts) {
      // Cutting at the last underscore keeps an id that contains underscores whole: "a_b_tok"
      // gives "a_b_***". Without an underscore everything after the prefix is masked.
      size_t cut = rest.rfind('_');
      if (cut != std::string_view::npos) out.append(rest.substr(0, cut + 1));
    }
    return out + "***";
  }
  return std::string(key);
}

std::string Traced(std::string key) {
  APPLOG_TRACE("[cache key]：" << TraceableKey(key));
  return key;
}

std::string Token(std::string_view token) { return Build("tm_tk__", token); }
// A match pattern, not a key: it finds entries made by Token when the token text starts with the
// user id and an underscore.
std::string TokenPattern(std::string_view user_id) { return Build("tm_tk__", std::string(user_id) + "_*"); }
std::string AllTokensPattern() { return Build("tm_tk__", "*"); }
std::string ActiveApp(std::string_view user_id) { return Build("tm_aa__", user_id); }
std::string ActiveAppRemoved(std::string_view user_id) { return Build("tm_aar_", user_id); }
std::string UserInfo(std::string_view user_id) { return Build("tm_ui__", user_id); }
std::string UserByMail(std::string_view email) { return Build("tm_gubm", email); }
std::string LoginErrorCount(std::string_view account) { return Build("tm_lec_", account); }
std::string IdCode(std::string_view code) { return Build("tm_ic__", code); }
std::string Invite(std::string_view code) { return Build("tm_in__", code); }
std::string PasswordReset(std::string_view token) { return Build("tm_prt__", token); }
std::string RequestToSend(std::string_view token) { return Build("tm_urts", token); }
std::string PkgDownload(std::string_view token) { return Build("tm_tkpd", token); }
std::string PkgDownloadUsers(std::string_view package_id) { return Build("tm_urpd", package_id); }

std::string Company(std::string_view company_id) { return Build("tm_gcbi_", company_id); }
std::string ZoneA(std::string_view zone_id) { return Build("tm_gza_", zone_id); }
std::string UserQuota(std::string_view user_id) { return Build("tm_uq__", user_id); }
std::string UserQuotaReal(std::string_view user_id) { return Build("tm_uqr_", user_id); }
std::string QuotaDetail(std::string_view user_id) { return Build("tm_qqd_", user_id); }
// The bounds enter the key as given, so the same range written in two forms makes two entries.
std::string ProjectLog(std::string_view project_id, std::string_view begin, std::string_view end) {
  return Build("tm_gpl__", std::string(project_id) + "_" + std::string(begin) + "_" + std::string(end));
}

std::string ProjectUsers(std::string_view project_id) { return Build("tm_gpu_", project_id); }
std::string Projects(std::string_view user_id) { return Build("tm_gps_", user_id); }
std::string Group(std::string_view group_id) { return Build("tm_gg__", group_id); }
std::string Project(std::string_view project_id) { return Build("tm_gp__", project_id); }
std::string DefaultRecipients(std::string_view user_id, std::string_view project_id) {
  return Build("tm_gdr_", std::string(user_id) + "_" + std::string(project_id));
}
// Project first, then user, the reverse of DefaultRecipients. The order is part of the key, and
// swapped arguments would silently address another entry.
std::string Groups(std::string_view project_id, std::string_view user_id) {
  return Build("tm_ggs_", std::string(project_id) + "_" + std::string(user_id));
}

std::string GetKeyGetRolePermission(int64_t role_id) { return Build("tm_gpor", std::to_string(role_id)); }
// The is_allowed value is part of the key, as in "tm_gup_u1_p1_1", so dropping a user's cached
// permissions in a project means deleting the key of each value in use.
std::string GetKeyGetUserProjectPermissions(std::string_view user_id, std::string_view project_id,
                                            int64_t is_allowed) {
  return Build("tm_gup_", std::string(user_id) + "_" + std::string(project_id) + "_" + std::to_string(is_allowed));
}

// The locks share one prefix, so a package id must differ from the fixed names "CalTraffic" and
// "zones" to get a lock of its own.
std::string LockCalTraffic() { return Build("nv_lck__", "CalTraffic"); }
std::string LockPackage(std::string_view package_id) { return Build("nv_lck__", package_id); }
std::string LockZones() { return Build("nv_lck__", "zones"); }

}  // namespace tarni::manager::keys
