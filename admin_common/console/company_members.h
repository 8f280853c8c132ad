#pragma once
// The members of the caller's company and their company roles (company
// console): the list with its filters and order key, and the role changes
// only the company administrator may make.
#include <string>

#include <nlohmann/json.hpp>

#include "admin_common/console/company_rules.h"
#include "admin_common/console/errors.h"
#include "admin_common/domain/repos/repo_interfaces.h"
#include "utils/utils/http/server.h"

namespace tarni::admin::console {

class CompanyMembers {
 public:
  CompanyMembers(ICompanyRepo& companies, PlatformUsers& users, const ErrorTable& errors)
      : companies_(companies), users_(users), errors_(errors) {}
  // GET "/tarni/company/members": {"totel", "members"}; the query's
  // "page_no", "page_size", "filter", "only_manager" and "order_by".
  CoreReply List(const User& caller, const utils::http::Request& req);
  // PUT "/tarni/company/members": a list of {"user_id", "company_role"},
  // applied in order; roles 0, 1 and 2 only; users of the caller's company only.
  CoreReply PutRoles(const User& caller, const std::string& body);

 private:
  ICompanyRepo& companies_;
  PlatformUsers& users_;
  const ErrorTable& errors_;
};

}  // namespace tarni::admin::console
