#pragma once
// What the console routes of the private API share: the base of each family
// of routes, the text checks of their bodies and the installers of the
// families (users, sessions, workspaces, members, zones, the server
// configuration, the administrators' sign-in), which InstallConsoleRoutes
// calls in turn.
#include <cstddef>
#include <string>

#include "manager/app/private_console.h"
#include "manager/app/web.h"
#include "utils/appkit/cache/cache.h"
#include "utils/utils/json/json.h"
#include "utils/utils/http/server.h"

namespace tarni::manager::app {

namespace http = utils::http;
namespace json = utils::json;
namespace cache = appkit::cache;

// What a family of console routes works with: the program's dependencies
// and its store.
class ConsoleRoutes {
 public:
  explicit ConsoleRoutes(const WebDeps& d) : d_(d) {}

 protected:
  Store& store() { return *d_.store; }

  WebDeps d_;
};

// The empty success answer {}.
void Done(utils::http::Context& c);
// The text without leading and trailing blanks (space, tab, CR, LF).
std::string Trim(const std::string& s);
// Characters of a UTF-8 text (continuation bytes are not counted).
size_t Chars(const std::string& s);
bool CharsIn(const std::string& s, size_t lo, size_t hi);

// The route families of the console, each in a file of its own.
void InstallUserRoutes(const utils::http::RouterGroup& priv, const WebDeps& d);
void InstallSessionRoutes(const utils::http::RouterGroup& priv, const WebDeps& d);
void InstallWorkspaceRoutes(const utils::http::RouterGroup& priv, const WebDeps& d);
void InstallMemberRoutes(const utils::http::RouterGroup& priv, const WebDeps& d);
void InstallZoneRoutes(const utils::http::RouterGroup& priv, const WebDeps& d);
void InstallServerConfigRoutes(const utils::http::RouterGroup& priv, const WebDeps& d);
void InstallAdminSignInRoutes(const utils::http::RouterGroup& priv, const WebDeps& d);

}  // namespace tarni::manager::app
