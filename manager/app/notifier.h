#pragma once
// The manager's calls to the notification program: a JSON body posted to
// one of its private routes with the installation's service key, within the
// configured time-out. Each caller decides when to post (at once or on a
// worker of its own) and logs the outcome in its own words.
#include <chrono>
#include <string>
#include <string_view>

#include "utils/utils/http/client.h"
#include "utils/utils/status/status.h"

namespace tarni::manager::app {

// The private routes of the notification program.
inline constexpr const char* kNotifyPackageEvents = "/notification_private/api/v1/pkg_events_nofity";
inline constexpr const char* kNotifyMail = "/notification_private/api/v1/mail_notify";

class Notifier {
 public:
  Notifier(std::string base_url, std::string service_key, std::chrono::milliseconds timeout)
      : base_url_(std::move(base_url)), service_key_(std::move(service_key)), timeout_(timeout) {}

  // False when [rpc] notification_url is empty: nothing can be posted.
  bool configured() const { return !base_url_.empty(); }

  // POSTs `body` (JSON text) to `route`; the answer, whatever its status,
  // or the error of a call that could not be made.
  utils::Result<utils::http::ClientResponse> Post(std::string_view route, const std::string& body) const;

 private:
  std::string base_url_, service_key_;
  std::chrono::milliseconds timeout_;
};

}  // namespace tarni::manager::app
