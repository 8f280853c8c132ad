/*
 * Hands the result of the node program to the system as exit status.
 */
#include "node/app/app.h"

int main() { return tarni::node::app::Run(); }
