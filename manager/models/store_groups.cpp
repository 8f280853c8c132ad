// A member's default recipients and private groups in a workspace: read
// only by their owner, changed in one transaction each.
#include "manager/models/internal.h"
#include "manager/models/store_groups.h"
#include "manager/models/store_members.h"
#include "manager/models/store_sessions.h"

namespace tarni::manager {

using namespace internal;

namespace {

// Stores, for one user in one workspace, a list of default recipients and named groups of users.
// GetDefaultRecipients, GetGroups and GetGroup look in the cache first, then query and cache a
// non-empty result; the writers change the tables alone and leave cached entries as they are. The
// two Chk methods answer a code and change nothing, so they belong before the matching Update
// method, which repeats none of their tests.
std::string In(size_t n) { return "(" + adb::SqlColon(static_cast<int>(n)) + ")"; }

// The ids of the first column; the error of a failed query.
Result<std::vector<std::string>> Ids(const adb::Handle& db, std::string_view sql, const std::string& arg) {
  auto rows = adb::DoQuery(db, sql, arg);
  if (!rows.ok()) return rows.error();
  std::vector<std::string> ids;
  for (const auto& r : *rows) ids.push_back(r[0]);
  return ids;
}

// Picks one of four fixed clauses, so the sort text itself does not enter the statement. An
// unknown or empty sort lists the newest group first.
std::string GroupOrder(const std::string& sort) {
  if (sort == "-name") return " order by a.group_name desc";
  if (sort == "created") return " order by a.create_at asc";
  if (sort == "name") return " order by a.group_name asc";
  return " order by a.create_at desc";
}

// The member order, after a group order (" ,...") or alone (" order by ...").
std::string GroupMemberOrder(const std::string& sort, const char* lead) {
  // With lead " ," and sort "name" this gives " ,c.user_name asc", which continues the clause of
  // GroupOrder. The aliases b and c come from kGroupSelect.
  std::string o = lead;
  if (sort == "-name") return o + "c.user_name desc";
  if (sort == "created") return o + "b.create_at asc";
  if (sort == "name") return o + "c.user_name asc";
  return o + "b.create_at desc";
}

// The left joins keep a group without members as one row with no user id. FoldGroups reads the six
// columns by position, so their order must match there.
constexpr const char* kGroupSelect =
    "select a.id,a.project_id,a.group_name,b.user_id,c.user_name,c.pic_url from project_group a left join "
    "project_group_member b on a.id = b.group_id left join user c on b.user_id = c.user_id where ";

}  // namespace

// A cached empty list counts as a miss and an empty result is not cached, so a user without
// recipients is queried on each call. The left join keeps a recipient whose user row is missing.
Result<std::vector<UserInfoEx>> GroupStore::GetDefaultRecipients(const std::string& user_id,
                                                            const std::string& project_id) {
  const std::string key = keys::DefaultRecipients(user_id, project_id);
  if (auto hit = CacheGet<GetDefaultRecipientsRsp>(key); hit && !hit->users.empty()) return std::move(hit->users);
  auto rows = adb::DoQuery(db_,
                           "select a.recipient_id,b.user_name,b.pic_url from project_default_recipients a left join "
                           "user b on a.recipient_id = b.user_id where a.user_id = ? and a.project_id = ? ",
                           user_id, project_id);
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return std::vector<UserInfoEx>{};
  GetDefaultRecipientsRsp rsp;
  for (const auto& r : *rows) {
    UserInfoEx u;
    u.id = r[0];
    u.name = r[1];
    u.pic_url = r[2];
    rsp.users.push_back(std::move(u));
  }
  CacheSet(key, rsp, kWorkspaceListSeconds);
  return std::move(rsp.users);
}

// Distinct, because an owner has one row per recipient: with three recipients the owner is still
// answered once.
Result<std::vector<std::string>> GroupStore::GetRecipientsOwner(const std::string& project_id) {
  return Ids(db_, "select distinct a.user_id from project_default_recipients a where  a.project_id = ? ", project_id);
}

Result<std::vector<std::string>> GroupStore::GetGroupsAll(const std::string& project_id) {
  return Ids(db_, "select distinct a.id from project_group a where  a.project_id = ? ", project_id);
}

// The first failing test decides the code. Users in both lists have to exist, while workspace
// membership is tested for the owner alone.
Result<int> GroupStore::ChkUpdateDefaultRecipients(const std::string& project_id, const std::string& user_id,
                                              const SetDefaultRecipientsReq& req) {
  auto member = areas_.members->ChkGetMembers(project_id, user_id);
  if (!member.ok()) return member.error();
  if (!member->has_value()) return -1;
  for (const auto* list : {&req.add_users, &req.remove_users})
    for (const auto& u : *list) {
      auto user = areas_.sessions->GetUserInfo(u);
      if (!user.ok()) return user.error();
      if (!user->has_value()) return -2;
    }
  // A request that only removes ends here, which also keeps In from being called with 0.
  if (req.add_users.empty()) return 0;
  auto rows = adb::DoQuery(db_,
                           "select count(*) from project_default_recipients where user_id = ? and  project_id = ? "
                           "and recipient_id in " + In(req.add_users.size()),
                           ArgsWith({user_id, project_id}, req.add_users));
  if (!rows.ok()) return rows.error();
  // One hit is enough: adding u1 and u2 when u2 is listed counts 1, and the whole request gets -3.
  if (rows->empty() || appkit::Atoi64(rows->front()[0]) >= 1) return -3;
  return 0;
}

// Inserts come before the delete, so a user named in both lists ends up not listed.
Status GroupStore::UpdateDefaultRecipients(const std::string& user_id, const std::string& project_id,
                                      const SetDefaultRecipientsReq& req) {
  const std::string now = appkit::GetNowUTC2();
  return InTx(db_, [&](adb::udb::Tx& tx) -> Status {
    for (const auto& r : req.add_users)
      if (auto st = TxExec(tx,
                           "insert into project_default_recipients(user_id,project_id,create_at,recipient_id) "
                           "values(?,?,?,?)",
                           {user_id, project_id, now, r});
          !st.ok())
        return st;
    if (req.remove_users.empty()) return Status{};
    return TxExec(tx,
                  "delete from project_default_recipients where user_id = ? and project_id = ? and recipient_id in " +
                      In(req.remove_users.size()),
                  ArgsWith({user_id, project_id}, req.remove_users));
  });
}

// The id is made before the transaction because the member rows refer to it. It is returned only
// after the commit; a failing member row undoes the group row too.
Result<std::string> GroupStore::SaveGroup(const CreateGroupReq& req, const std::string& user_id) {
  const std::string id = appkit::GetMongoObjectId();
  const std::string now = appkit::GetNowUTC2();
  Status st = InTx(db_, [&](adb::udb::Tx& tx) -> Status {
    if (auto s = TxExec(tx,
                        "insert into project_group(id,group_name,project_id,create_at,user_id) values(?,?,?,?,?)",
                        {id, req.name, req.project_id, now, user_id});
        !s.ok())
      return s;
    for (const auto& m : req.members)
      if (auto s = TxExec(tx, "insert into project_group_member(id,user_id,group_id,create_at) values(?,?,?,?)",
                          {appkit::GetMongoObjectId(), m.id, id, now});
          !s.ok())
        return s;
    return Status{};
  });
  if (!st.ok()) return st.error();
  return id;
}

namespace {

// Folds joined group rows into groups in the order of their first row.
std::vector<Group> FoldGroups(const adb::TextRows& rows, const std::string& owner, bool with_members) {
  std::vector<Group> groups;
  for (const auto& r : rows) {
    // A new group starts when the id differs from that of the last group; earlier groups are not
    // searched. Rows (g1,u1), (g1,u2), (g2,empty) give g1 with two members and g2 with none. The
    // owner is passed in, since the select does not return it.
    if (groups.empty() || groups.back().id != r[0]) groups.push_back(Group{r[0], r[1], r[2], {}, owner});
    if (with_members && !r[3].empty()) {
      UserInfoEx u;
      u.id = r[3];
      u.name = r[4];
      u.pic_url = r[5];
      groups.back().members.push_back(std::move(u));
    }
  }
  return groups;
}

}  // namespace

// One cache hash per workspace and user holds a field for each combination of options, such as
// "name_created_1", so differently sorted answers do not replace one another. An empty answer is
// not stored.
Result<GetGroupsRsp> GroupStore::GetGroups(const std::string& user_id, const GroupListQuery& q) {
  const std::string key = keys::Groups(q.project_id, user_id);
  const std::string field = q.sort + "_" + q.members_sort + "_" + std::to_string(q.with_members);
  if (auto hit = CacheHGet<GetGroupsRsp>(key, field)) return *hit;
  auto rows = adb::DoQuery(db_,
                           std::string(kGroupSelect) + "a.project_id = ? and a.user_id = ?" + GroupOrder(q.sort) +
                               GroupMemberOrder(q.members_sort, " ,"),
                           q.project_id, user_id);
  if (!rows.ok()) return rows.error();
  GetGroupsRsp rsp;
  if (rows->empty()) return rsp;
  rsp.group_list = FoldGroups(*rows, user_id, q.with_members == 1);
  CacheHSet(key, field, rsp, kWorkspaceListSeconds);
  return rsp;
}

// A group that does not exist and one owned by another user both give an empty optional, as the
// query filters by owner.
Result<std::optional<Group>> GroupStore::GetGroup(const std::string& user_id, const std::string& group_id,
                                             const GroupQuery& q) {
  const std::string key = keys::Group(group_id);
  const std::string field = q.members_sort + "_" + std::to_string(q.with_members);
  // A cached group of another owner is a miss: only the owner reads it.
  if (auto hit = CacheHGet<Group>(key, field); hit && hit->user_id == user_id) return std::optional<Group>(*hit);
  auto rows = adb::DoQuery(db_,
                           std::string(kGroupSelect) + "a.id = ? and a.user_id = ?" +
                               GroupMemberOrder(q.members_sort, " order by "),
                           group_id, user_id);
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return std::optional<Group>();
  auto groups = FoldGroups(*rows, user_id, q.with_members == 1);
  CacheHSet(key, field, groups.front(), kWorkspaceListSeconds);
  return std::optional<Group>(std::move(groups.front()));
}

// The user_id condition limits the rename to the owner's group. The number of changed rows is not
// looked at, so an id that matches nothing is not told apart here.
Status GroupStore::UpdateGroup(const std::string& user_id, const std::string& group_id, const SetGroupReq& req) {
  return adb::DoExec(db_, "update project_group set  group_name = ? where id = ? and user_id = ?", req.name, group_id,
                     user_id);
}

// Adding takes two counts: each added user needs a workspace row, and none may have a row in the
// group. Users to remove are not tested.
Result<int> GroupStore::ChkUpdateGroupMembers(const std::string& group_id, const std::string& project_id,
                                         const std::string& user_id, const SetGroupMembersReq& req) {
  auto member = areas_.members->ChkGetMembers(project_id, user_id);
  if (!member.ok()) return member.error();
  if (!member->has_value()) return -1;
  if (req.add_users.empty()) return 0;
  auto members = adb::DoQuery(db_, "select count(*) from project_user where project_id = ? and user_id in " +
                                       In(req.add_users.size()),
                              ArgsWith({project_id}, req.add_users));
  if (!members.ok()) return members.error();
  // Three added users of whom two are members give 2 against 3, so -3. An id listed twice gives -3
  // as well, because IN matches its row once.
  if (members->empty() || appkit::Atoi64(members->front()[0]) != static_cast<int64_t>(req.add_users.size())) return -3;
  auto in_group = adb::DoQuery(db_, "select count(*) from project_group_member where group_id = ? and user_id in " +
                                        In(req.add_users.size()),
                               ArgsWith({group_id}, req.add_users));
  if (!in_group.ok()) return in_group.error();
  if (in_group->empty() || appkit::Atoi64(in_group->front()[0]) > 0) return -4;
  return 0;
}

// The additions run first, so a user in both lists is out of the group at the end.
Status GroupStore::UpdateGroupMembers(const std::string& group_id, const SetGroupMembersReq& req) {
  const std::string now = appkit::GetNowUTC2();
  return InTx(db_, [&](adb::udb::Tx& tx) -> Status {
    for (const auto& u : req.add_users)
      if (auto st = TxExec(tx, "insert into project_group_member(id,user_id,group_id,create_at) values(?,?,?,?)",
                           {appkit::GetMongoObjectId(), u, group_id, now});
          !st.ok())
        return st;
    if (req.remove_users.empty()) return Status{};
    return TxExec(tx, "delete from project_group_member where group_id = ? and user_id in " +
                          In(req.remove_users.size()),
                  ArgsWith({group_id}, req.remove_users));
  });
}

// Both deletes use the group id directly, so neither depends on the other's rows; the transaction
// keeps member rows from outliving their group.
Status GroupStore::RemoveGroup(const std::string& group_id) {
  return InTx(db_, [&](adb::udb::Tx& tx) -> Status {
    if (auto st = TxExec(tx, "delete from project_group where id = ? ", {group_id}); !st.ok()) return st;
    return TxExec(tx, "delete from project_group_member where group_id = ? ", {group_id});
  });
}

}  // namespace tarni::manager
