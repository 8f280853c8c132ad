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

// The logger converts each text through the character type of the process
// locale: under the "C" locale every non-ASCII byte is written as "?". The
// texts of this code base are UTF-8, so a program that logs through the XML
// logger sets a UTF-8 character type first (LC_CTYPE only; C.UTF-8 unless
// the environment's locale is UTF-8 already). False when none is available.
bool UseUtf8Ctype();

}  // namespace tarni::appkit

#define APPLOG_CRITICAL(msg) LOG4CXX_FATAL(::tarni::appkit::AppLogger(), msg)
#define APPLOG_ERROR(msg) LOG4CXX_ERROR(::tarni::appkit::AppLogger(), msg)
#define APPLOG_WARNING(msg) LOG4CXX_WARN(::tarni::appkit::AppLogger(), msg)
#define APPLOG_INFO(msg) LOG4CXX_INFO(::tarni::appkit::AppLogger(), msg)
#define APPLOG_DEBUG(msg) LOG4CXX_DEBUG(::tarni::appkit::AppLogger(), msg)
#define APPLOG_TRACE(msg) LOG4CXX_TRACE(::tarni::appkit::AppLogger(), msg)
