/*
 * Hands the company descriptor and router builder to the shared console runner, whose result
 * becomes the exit code.
 */
#include "admin_common/console/runtime.h"
#include "company/api/company_api.h"

int main() {
  return tarni::admin::console::RunConsole(tarni::company::api::kCompanyConsole, tarni::company::api::BuildRouter);
}
