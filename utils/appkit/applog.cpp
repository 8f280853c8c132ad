/*
 * Gives the logging macros their root logger, adding a console appender on first use if there is
 * none, and switches the process's character type to UTF-8.
 */
#include "utils/appkit/applog.h"

#include <log4cxx/basicconfigurator.h>

#include <langinfo.h>

#include <clocale>
#include <cstring>
#include <mutex>

namespace tarni::appkit {

bool UseUtf8Ctype() {
  auto utf8 = [] {
    const char* cs = nl_langinfo(CODESET);
    return cs && (std::strcmp(cs, "UTF-8") == 0 || std::strcmp(cs, "utf8") == 0);
  };
  if (utf8()) return true;
  // Success of setlocale is not enough: the environment may name a locale with another codeset, so
  // it is read again.
  if (std::setlocale(LC_CTYPE, "") && utf8()) return true;
  for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"})
    if (std::setlocale(LC_CTYPE, name) && utf8()) return true;
  return false;
}

log4cxx::LoggerPtr AppLogger() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto root = log4cxx::Logger::getRootLogger();
    if (root->getAllAppenders().empty()) log4cxx::BasicConfigurator::configure();
  });
  return log4cxx::Logger::getRootLogger();
}

}  // namespace tarni::appkit
