/*
 * Hands control to the zone program and returns its exit status.
 */
#include "zone/app/app.h"

int main() { return tarni::zone::app::Run(); }
