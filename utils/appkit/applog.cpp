#include "utils/appkit/applog.h"

#include <log4cxx/basicconfigurator.h>

#include <mutex>

namespace tarni::appkit {

log4cxx::LoggerPtr AppLogger() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto root = log4cxx::Logger::getRootLogger();
    if (root->getAllAppenders().empty()) log4cxx::BasicConfigurator::configure();
  });
  return log4cxx::Logger::getRootLogger();
}

}  // namespace tarni::appkit
