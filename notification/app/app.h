#pragma once
namespace tarni::notification::app {
// The notification program: settings, texts, logging, database, routes,
// serving until SIGTERM or SIGINT. Returns the exit status.
int Run();
}  // namespace tarni::notification::app
