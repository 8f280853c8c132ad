/*
 * Hands the whole process to Run and exits with its result.
 */
#include "manager/app/app.h"

int main() { return tarni::manager::app::Run(); }
