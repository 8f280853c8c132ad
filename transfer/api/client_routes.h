#pragma once
// The client routes' own parts, shared by the files that hold them (see
// client.h for the routes): the route class with the checks and answers the
// routes share. MountClientRoutes (client.cpp) binds the routes; each route
// family has its file: client_packages.cpp (create, add files, reset,
// delete), client_recipients.cpp, client_views.cpp (package and file reads),
// client_transfer.cpp (file transfers, transfer-error reports, the protocol
// test), client_archive.cpp (archive listing and retrieval).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transfer/api/api.h"
#include "transfer/models/package.h"
#include "transfer/service/core/tasks/segment_tasks.h"
#include "utils/utils/http/server.h"

namespace tarni::transfer::api::client_routes {

namespace http = utils::http;

// Characters of a package's title and of its notes (their columns' width).
inline constexpr size_t kMaxTitleChars = 255;

// The operation a request's "op" names: models::kOpUpload or kOpDownload, else 0.
int OpOf(const std::string& op);
// The package record of the answers: the event form with the expiry settings.
msg::Package PackageOf(const models::Package& p, const std::string& sender);

// A file with its caller's job, as the read routes answer it (client_views.cpp).
struct FileView;

// The routes and the checks they share.
class Client {
 public:
  explicit Client(const Deps& d);

  // ---- middleware (client.cpp)
  void Authenticate(http::Context& c);
  void CheckBinding(http::Context& c);

  // ---- packages: create, add files, reset, delete (client_packages.cpp)
  void CreatePackage(http::Context& c);
  void AddFiles(http::Context& c);
  void ResetPackage(http::Context& c);
  void DeleteOne(http::Context& c);
  void DeleteMany(http::Context& c);

  // ---- recipients (client_recipients.cpp)
  void Recipients(http::Context& c);

  // ---- package and file reads (client_views.cpp)
  void ListPackages(http::Context& c);
  void GetPackage(http::Context& c);
  void GetFile(http::Context& c);
  void GetPackageFiles(http::Context& c);

  // ---- transfers, transfer-error reports, the protocol test (client_transfer.cpp)
  void Transfer(http::Context& c);
  void TransferError(http::Context& c);
  void UbexTest(http::Context& c);

  // ---- archive listing and retrieval (client_archive.cpp)
  void ArchiveList(http::Context& c);
  void Retrieve(http::Context& c);

 private:
  struct ReceiverPlan {
    bool ok = true;
    bool archive = false;
    std::vector<std::string> users;
  };

  // ---- the answers and checks the routes share (client.cpp)
  static std::string User(http::Context& c);
  static std::vector<std::string> Unique(const std::vector<std::string>& in);
  void Fail(http::Context& c, const service::Error& e) const;
  void Ok(http::Context& c, std::string json_text) const;
  static service::Error NotFoundOr(const utils::Error& e);
  // A store (database or Redis) that failed: 500/151, logged.
  static service::Error StoreFailure(std::string_view what, const utils::Error& e);
  // A core operation that failed: the service error it carries, or by its
  // kind: bad input 400/107, an absent record 404/108, else the store's
  // failure 500/151.
  static service::Error CoreFailure(std::string_view what, const utils::Error& e);
  // A zone's own error answer passes through; anything else is "zone access failed".
  static service::Error ZoneFailure(const utils::Error& e);
  std::optional<service::Error> Workspace(const std::string& id, msg::Project* p);
  std::optional<service::Error> Permission(const std::string& project, const std::string& user,
                                           msg::GetProjectPermissionRsp* out, bool* member);
  std::optional<service::Error> Members(const std::string& project, const std::vector<std::string>& users);
  std::optional<service::Error> Zone(const std::string& zone_id, msg::ZoneA* z);
  // The company checks of enterprise mode: an expired or missing company is refused.
  std::optional<service::Error> CompanyLive(const msg::Project& p);
  // Stores `size` more bytes in the workspace with `store` when the quota
  // allows it. In enterprise mode the company's storage is checked and the
  // package stored under the company's lock, so that parallel requests of
  // one company cannot all pass the check.
  std::optional<service::Error> UploadQuota(const msg::Project& p, uint64_t size,
                                            const std::function<std::optional<service::Error>()>& store);
  std::optional<service::Error> DownloadQuota(const msg::Project& p, uint64_t size);
  // The manager's quota rule, asked for the workspace's creator (who pays).
  std::optional<service::Error> ManagerQuota(const msg::Project& p, int op, uint64_t size);
  void Log(http::Context& c, const std::string& user, int64_t action, const char* details,
           const std::string& project_id, std::string data);

  // ---- client_recipients.cpp
  // Receivers in order without repeats. "retrieve" names the system's own
  // retrieve packages and is never a client's; "archive" is the workspace's
  // choice (save mode 2 adds it), so a client cannot name it.
  static ReceiverPlan PlanReceivers(const std::vector<std::string>& in, bool archive_mode);

  // ---- client_views.cpp
  // Reading a package needs a job of the caller in it or the workspace's
  // permission to view packages; *op is the caller's own direction (1 for
  // the sender, 2 for a receiver, 0 for a viewer).
  std::optional<service::Error> CanRead(const std::string& user, const models::Package& pkg, int* op = nullptr);
  std::optional<service::Error> View(const std::string& user, int op, const models::File& f, FileView* v);
  // The package record of the read routes: sender and receivers with their
  // states and the due time.
  std::optional<service::Error> Describe(const models::Package& pkg, msg::Package* out);

  // ---- client_packages.cpp
  void Delete(http::Context& c, const std::vector<std::string>& ids);

  const Deps& d_;
  const ClientDeps& c_;
  std::unique_ptr<core::SegmentTasks> segments_;  // null without a task manager
};
}  // namespace tarni::transfer::api::client_routes
