// The archive producer program.
#include "archive/app/producer_app.h"

int main() { return tarni::archive::RunProducerProgram(); }
