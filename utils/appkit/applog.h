#pragma once
// Logging of the appkit module: through the process's XML-configured logger
// (log4cxx, root logger). A program configures it from XML at start
// (log4cxx::xml::DOMConfigurator); when nothing configured it by the first
// line, a console output is set up (BasicConfigurator).
//
//   APPLOG_CRITICAL("open " << path << " failed");
//
// Levels: critical is log4cxx FATAL, then ERROR, WARN, INFO, DEBUG, TRACE.
#include <log4cxx/logger.h>

namespace tarni::appkit {

log4cxx::LoggerPtr AppLogger();

}  // namespace tarni::appkit

#define APPLOG_CRITICAL(msg) LOG4CXX_FATAL(::tarni::appkit::AppLogger(), msg)
#define APPLOG_ERROR(msg) LOG4CXX_ERROR(::tarni::appkit::AppLogger(), msg)
#define APPLOG_WARNING(msg) LOG4CXX_WARN(::tarni::appkit::AppLogger(), msg)
#define APPLOG_INFO(msg) LOG4CXX_INFO(::tarni::appkit::AppLogger(), msg)
#define APPLOG_DEBUG(msg) LOG4CXX_DEBUG(::tarni::appkit::AppLogger(), msg)
#define APPLOG_TRACE(msg) LOG4CXX_TRACE(::tarni::appkit::AppLogger(), msg)
