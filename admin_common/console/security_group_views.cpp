/*
 * Serves security groups and their members to both consoles, with the request's scope deciding
 * what is visible and which rules apply. Handlers that name a group by id start with ReadGroup,
 * which tests the role, loads the group and hides those of other companies. The helpers that
 * return bool have already answered when they return false, so the handler must stop there. What
 * passes goes to the repositories, and the result is written as JSON or as an empty reply.
 */
#include "admin_common/console/security_group_views.h"

#include "admin_common/console/checks.h"
#include "admin_common/console/frame.h"
#include "admin_common/console/replies.h"
#include "admin_common/domain/repos/order.h"
#include "admin_common/infras/repos/db_repos.h"
#include "utils/appkit/appkit.h"
#include "utils/utils/json/json.h"
#include "utils/utils/log/log.h"

namespace tarni::admin::console {

namespace http = utils::http;

namespace {

nlohmann::ordered_json NewDetail(const SecurityGroupDetail& d) {
  return {{"id", d.id},
          {"sg_detail", d.sg_detail},
          {"type", d.type},
          {"description", d.description},
          {"update_at", UnixOf(d.update_at)},
          {"create_at", UnixOf(d.create_at)}};
}

int64_t UnixOfRfc(const Rfc3339Time& t) { return t.t ? UnixOf(*t.t) : kZeroTimeUnix; }

// The company record as the system console writes it: the company's own
// keys, "create" and "update" as RFC 3339 texts, its statistics, then what a
// group listing does not fill ("zones" empty, "admin" null, the storage
// figures 0) and the times as Unix seconds.
nlohmann::ordered_json NewCompanyRecord(const Company& co) {
  // Encoding and parsing back gives access to the company's fields by their JSON keys, so the loop
  // below can pick them in the reply's order.
  nlohmann::ordered_json stored = nlohmann::ordered_json::parse(json::Encode(co));
  nlohmann::ordered_json rec = nlohmann::ordered_json::object();
  // A key the encoder left out is written as null, so the record has the same keys for every
  // company.
  for (const char* k : {"id", "name", "short_name", "pic_url", "token_api", "description", "storage_quota",
                        "archive_storage_quota", "account_quota", "create", "update"})
    rec[k] = stored.contains(k) ? stored[k] : nlohmann::ordered_json(nullptr);
  rec["stat"] = stored.contains("stat") ? stored["stat"] : nlohmann::ordered_json(nullptr);
  rec["zones"] = nlohmann::ordered_json::array();
  rec["admin"] = nullptr;
  rec["expired_at"] = UnixOfRfc(co.expired_at);
  rec["create_at"] = UnixOfRfc(co.create_at);
  rec["update_at"] = UnixOfRfc(co.update_at);
  rec["storage_used"] = 0;
  rec["storage_allocated"] = 0;
  rec["archive_storage_used"] = 0;
  return rec;
}

// The single order key of "order_by" (none when absent), checked against
// `rule`; false: answered 400/107 "invalid param".
bool ReadOrder(http::Context& c, const ErrorTable& E, const OrderRule& rule, BaseQuery* q) {
  const std::string& key = c.req.Query("order_by");
  // An empty "order_by" counts as absent and leaves the query's orders untouched.
  if (key.empty()) return true;
  if (auto st = ValidateOrderKeys(rule, {key}); !st.ok()) {
    WriteError(c, E(kInvalidParam));
    return false;
  }
  // The whole parameter is one key, never a list. It is stored only after the rule has accepted
  // it, so no unchecked text from the request becomes an order.
  q->orders = {key};
  return true;
}

// Does the work of ReadPage for this file's lists, but also logs the pagination error and puts its
// text into the reply.
bool ReadGroupPage(http::Context& c, BaseQuery* q) {
  auto p = GetPagination(c.req);
  if (p.error) {
    TLOG_ERROR << "[SecurityGroups] getPagination error = " << p.error->Text();
    WriteError(c, p.error->With(p.error->Text()));
    return false;
  }
  if (p.page) {
    q->limit = p.page->Limit();
    q->offset = p.page->Offset();
  }
  return true;
}

// The group body: name, description, company id and details; whether it
// holds "details" at all. False: answered 400/107 with the decoder's text.
bool ReadGroupBody(http::Context& c, const ErrorTable& E, SecurityGroup* g, bool* has_details) {
  Body b;
  if (!BindOrAnswer(c, E, &b)) return false;
  if (auto st = json::FromValue(b.fields, *g); !st.ok()) {
    WriteError(c, E(kInvalidParam).With(st.error().message));
    return false;
  }
  g->sg_id.clear();  // a group id in the body is never used
  *has_details = b.Find("details") != nullptr;
  return true;
}

// The system console's length rules; the texts are kept trimmed. False: answered.
bool CheckName(http::Context& c, const ErrorTable& E, SecurityGroup* g, bool keep_sent) {
  std::string name = Trim(g->name), desc = Trim(g->description);
  // The size is counted in bytes after trimming, not in characters: 34 characters of three UTF-8
  // bytes each make 102 and are refused, while 33 make 99 and pass.
  if (name.empty() || name.size() > 100) {
    WriteError(c, E(kInvalidParam).With("The name length is (0,100]."));
    return false;
  }
  if (desc.size() > 200) {
    WriteError(c, E(kInvalidParam).With("The description length cannot exceed 200."));
    return false;
  }
  // Create passes true and Edit false, so a name sent as " lab " is stored with its spaces by
  // Create and as "lab" by Edit.
  if (!keep_sent) {
    g->name = name;
    g->description = desc;
  }
  return true;
}

// Trims every detail in place, so the caller goes on to store the trimmed texts, and stops at the
// first one that breaks a length rule. Lengths are bytes here too. An empty list passes.
bool CheckDetails(http::Context& c, const ErrorTable& E, std::vector<SecurityGroupDetail>* details) {
  for (auto& d : *details) {
    d.sg_detail = Trim(d.sg_detail);
    d.description = Trim(d.description);
    if (d.sg_detail.empty() || d.sg_detail.size() > 200) {
      WriteError(c, E(kInvalidParam).With("The SGDetail length is (0,200]."));
      return false;
    }
    if (d.description.size() > 200) {
      WriteError(c, E(kInvalidParam).With("The description length cannot exceed 200."));
      return false;
    }
  }
  return true;
}

// The members change body: user ids to add and to remove.
struct MembersChange {
  std::vector<std::string> add, remove;
  TARNI_JSON(s, f) {
    f("add", s.add);
    f("remove", s.remove);
  }
};

}  // namespace

nlohmann::ordered_json NewSecurityGroup(const SecurityGroup& g, const std::optional<nlohmann::ordered_json>& company) {
  nlohmann::ordered_json details = nullptr;
  // Null stands both for a group without details and for one read without them; the reply does not
  // tell the two apart.
  if (!g.details.empty()) {
    details = nlohmann::ordered_json::array();
    for (const auto& d : g.details) details.push_back(NewDetail(d));
  }
  return {{"id", g.sg_id},
          {"name", g.name},
          {"description", g.description},
          {"company_id", g.company_id},
          {"create_at", UnixOf(g.create_at)},
          {"update_at", UnixOf(g.update_at)},
          {"details", details},
          {"company", company ? *company : nlohmann::ordered_json(nullptr)}};
}

// Fills `out` only on success; on false the request is answered and `out` is as it was.
// `with_details` is passed on to the repository, so handlers that do not show details ask for
// none.
bool SecurityGroupViews::ReadGroup(http::Context& c, const ConsoleScope& s, bool with_details,
                                   SecurityGroup* out) {
  const ErrorTable& E = *s.errors;
  // The role is tested before the group is read, so a caller without the role gets the same
  // refusal whether or not the id exists.
  if (s.company_console() && s.company_role() != 2 && s.company_role() != 3) {
    WriteError(c, E(kForbidden));
    return false;
  }
  auto g = groups_->GetByID(c.req.Param("id"), with_details);
  if (!g.ok()) {
    if (IsNotFound(g.error())) WriteError(c, E(kNotFound));
    else WriteError(c, E(kInternal).With(g.error().message));
    return false;
  }
  // Another company's group does not exist for the company console.
  if (s.company_console() && g->company_id != s.company_id) {
    WriteError(c, E(kNotFound));
    return false;
  }
  *out = std::move(*g);
  return true;
}

void SecurityGroupViews::List(http::Context& c, const ConsoleScope& s) {
  const ErrorTable& E = *s.errors;
  if (s.company_console() && s.company_role() != 2 && s.company_role() != 3)
    return WriteError(c, E(kForbidden));
  SecurityGroupQuery q;
  if (!ReadGroupPage(c, &q.base)) return;
  if (!ReadOrder(c, E, SecurityGroupOrderRule(), &q.base)) return;
  q.with_detail = ParseFlag(c.req.Query("with_detail"));
  // The company console's request for company records is ignored without an error.
  bool with_company = !s.company_console() && ParseFlag(c.req.Query("with_company"));
  // Here the company comes from the scope, and a "company" parameter has no effect. The text
  // filter is read for this console alone.
  if (s.company_console()) {
    q.company_id = s.company_id;
    q.filter = c.req.Query("filter");
  } else {
    q.company_id = c.req.Query("company");
  }
  auto page = groups_->Find(&q);
  if (!page.ok()) return WriteError(c, E(kInternal).With(page.error().message));
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& g : page->items) {
    std::optional<nlohmann::ordered_json> company;
    // The company is read once per group, even when groups share it: a page of 50 groups costs 50
    // reads. A company that no longer exists is written as null, but any other error replaces the
    // whole list.
    if (with_company) {
      auto co = companies_->GetByID(g.company_id);
      if (co.ok()) company = NewCompanyRecord(*co);
      else if (!IsNotFound(co.error())) return WriteError(c, E(kInternal).With(co.error().message));
    }
    items.push_back(NewSecurityGroup(g, company));
  }
  c.Json(200, nlohmann::ordered_json({{"total", page->total}, {"security_groups", items}}).dump());
}

void SecurityGroupViews::Create(http::Context& c, const ConsoleScope& s) {
  const ErrorTable& E = *s.errors;
  if (s.company_console() && s.company_role() != 2 && s.company_role() != 3)
    return WriteError(c, E(kForbidden));
  SecurityGroup g;
  bool has_details = false;
  if (!ReadGroupBody(c, E, &g, &has_details)) return;
  // Only the other branch looks up the company and applies the length rules; here the company is
  // the caller's own, taken from the scope.
  if (s.company_console()) {
    g.company_id = s.company_id;  // never the body's company
  } else {
    // This looks at the texts as sent: a name of three spaces passes here and is refused later by
    // CheckName, which trims first.
    if (g.name.empty() || g.company_id.empty())
      return WriteError(c, E(kInvalidParam).With("name or company id is empty!"));
    auto co = companies_->GetByID(g.company_id);
    if (!co.ok()) {
      // An unknown company has its own error; any other failure is answered as a database error
      // without its text.
      if (IsNotFound(co.error())) return WriteError(c, E(kCompanyNotExist));
      return WriteError(c, E(kDatabase));
    }
    // The name and description are stored as sent; only their trimmed lengths count.
    if (!CheckName(c, E, &g, true)) return;
    if (!CheckDetails(c, E, &g.details)) return;
  }
  // Ids sent with the details are dropped, as the group's own is in ReadGroupBody, so a new group
  // cannot refer to details that already exist.
  for (auto& d : g.details) d.id = 0;
  g.sg_id = appkit::GetMongoObjectId();
  if (auto st = groups_->Create(g); !st.ok()) return WriteError(c, E(kInternal).With(st.error().message));
  WriteEmpty(c);
}

void SecurityGroupViews::Get(http::Context& c, const ConsoleScope& s) {
  SecurityGroup g;
  if (!ReadGroup(c, s, ParseFlag(c.req.Query("with_detail")), &g)) return;
  // The company is not looked up here, so "company" is always null in this reply.
  c.Json(200, NewSecurityGroup(g, std::nullopt).dump());
}

void SecurityGroupViews::Edit(http::Context& c, const ConsoleScope& s) {
  const ErrorTable& E = *s.errors;
  SecurityGroup stored;
  if (!ReadGroup(c, s, false, &stored)) return;
  SecurityGroup body;
  bool has_details = false;
  if (!ReadGroupBody(c, E, &body, &has_details)) return;
  // Starting from the stored group keeps what the body may not change: the id, the company and the
  // creation time. A company id in the body is simply not copied.
  SecurityGroup g = stored;
  if (s.company_console()) {
    // For this console an empty text means "leave as it is", so a description cannot be cleared
    // this way. In the system console both texts are replaced: an empty description clears it, and
    // an empty name is refused.
    if (!body.name.empty()) g.name = body.name;
    if (!body.description.empty()) g.description = body.description;
    if (has_details) g.details = body.details;
  } else {
    if (!CheckName(c, E, &body, false)) return;
    g.name = body.name;
    g.description = body.description;
    if (has_details) {
      if (!CheckDetails(c, E, &body.details)) return;
      g.details = body.details;
    }
  }
  g.update_at = utils::db::Now();
  // The group was read without its details, so an empty list in `g` may only mean that they were
  // not loaded. The flag tells Save whether the list was really sent.
  if (auto st = groups_->Save(g, has_details); !st.ok()) return WriteError(c, E(kInternal).With(st.error().message));
  WriteEmpty(c);
}

void SecurityGroupViews::Delete(http::Context& c, const ConsoleScope& s) {
  SecurityGroup g;
  // Reading first answers an unknown id as not found, and lets the company console delete only
  // groups of its own company.
  if (!ReadGroup(c, s, false, &g)) return;
  if (auto st = groups_->Delete(g.sg_id); !st.ok())
    return WriteError(c, (*s.errors)(kInternal).With(st.error().message));
  WriteEmpty(c);
}

void SecurityGroupViews::Members(http::Context& c, const ConsoleScope& s) {
  const ErrorTable& E = *s.errors;
  SecurityGroup g;
  if (!ReadGroup(c, s, false, &g)) return;
  BaseQuery q;
  if (!ReadGroupPage(c, &q)) return;
  if (!ReadOrder(c, E, SecurityGroupMembersOrderRule(), &q)) return;
  auto page = groups_->GetMembers(g.sg_id, &q);
  if (!page.ok()) return WriteError(c, E(kInternal).With(page.error().message));
  g.details.clear();
  std::optional<nlohmann::ordered_json> group;
  // Built once and repeated in every member's record of the page. The company console leaves it
  // unset, and with kOmit below its members carry no "security_group" key.
  if (!s.company_console()) group = NewSecurityGroup(g, std::nullopt);
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& u : page->items)
    items.push_back(NewUser(u, group, s.company_console() ? Absent::kOmit : Absent::kNull));
  c.Json(200, nlohmann::ordered_json({{"total", page->total}, {"members", items}}).dump());
}

void SecurityGroupViews::EditMembers(http::Context& c, const ConsoleScope& s) {
  const ErrorTable& E = *s.errors;
  SecurityGroup g;
  if (!ReadGroup(c, s, false, &g)) return;
  Body b;
  if (!BindOrAnswer(c, E, &b)) return;
  MembersChange change;
  if (auto st = json::FromValue(b.fields, change); !st.ok())
    return WriteError(c, E(kInvalidParam).With(st.error().message));
  // Members must belong to the group's company (the caller's in the company console).
  const std::string& company = s.company_console() ? s.company_id : g.company_id;
  // Both lists are checked to the end before anything is written, so one bad id leaves the group
  // unchanged: adding a valid user while removing an unknown one is refused, and the valid user is
  // not added. Each id costs one read.
  for (const auto* list : {&change.add, &change.remove}) {
    for (const auto& id : *list) {
      auto u = users_->GetByID(id);
      if (!u.ok()) {
        if (IsNotFound(u.error())) return WriteError(c, E(kInvalidParam).With("user id " + id + " not found"));
        return WriteError(c, E(kInternal).With(u.error().message));
      }
      if (u->company_id != company)
        return WriteError(c, E(kInvalidParam).With("user id " + id + " is not in the same company(" + company + ")"));
    }
  }
  // Additions go first, so an id in both lists is added and then handed to DeleteMembers. An empty
  // list makes no call, and a body with both empty gets the normal empty reply.
  if (!change.add.empty())
    if (auto st = groups_->AddMembers(g.sg_id, change.add); !st.ok())
      return WriteError(c, E(kInternal).With(st.error().message));
  // Only users of this group leave it; a user in another group keeps his.
  if (!change.remove.empty())
    if (auto st = groups_->DeleteMembers(g.sg_id, change.remove); !st.ok())
      return WriteError(c, E(kInternal).With(st.error().message));
  WriteEmpty(c);
}

// The member routes hang under a base that each console chooses: "/x" gives "/x/:id/members". The
// paths offered here must match the console's route table exactly, or BindTable throws.
void BindSecurityGroupRoutes(RouteSet& g, std::shared_ptr<SecurityGroupViews> views,
                             const std::string& members_base,
                             ScopeOf scope) {
  using V = SecurityGroupViews;
  // Each handler gets its own copy of the shared pointer and of the scope function, so the views
  // live as long as any route bound to them.
  auto bind = [views, scope](void (V::*m)(http::Context&, const ConsoleScope&)) { return BindScoped(views, m, scope); };
  g.GET("/tarni/security_groups", bind(&V::List));
  // Bodies that can carry lists of details or user ids get the list limit; the other routes keep
  // the default options.
  g.POST("/tarni/security_groups", bind(&V::Create), {.max_body_bytes = http::kListBodyBytes});
  g.GET("/tarni/security_groups/:id", bind(&V::Get));
  g.PUT("/tarni/security_groups/:id", bind(&V::Edit), {.max_body_bytes = http::kListBodyBytes});
  g.DELETE("/tarni/security_groups/:id", bind(&V::Delete));
  g.GET(members_base + "/:id/members", bind(&V::Members));
  g.PUT(members_base + "/:id/members", bind(&V::EditMembers), {.max_body_bytes = http::kListBodyBytes});
}

}  // namespace tarni::admin::console
