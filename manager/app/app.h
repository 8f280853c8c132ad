#pragma once
// The manager program: reads its profile, opens its databases and Redis,
// serves the web and private APIs until SIGTERM or SIGINT (then exits 0).
namespace tarni::manager::app {

int Run();

}  // namespace tarni::manager::app
