/*
 * Runs the notification program and exits with the status Run returns.
 */
#include "notification/app/app.h"

int main() { return tarni::notification::app::Run(); }
