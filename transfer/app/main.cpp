/*
 * Hands control to Run and makes its result the exit status.
 */
#include "transfer/app/app.h"

int main() { return tarni::transfer::app::Run(); }
