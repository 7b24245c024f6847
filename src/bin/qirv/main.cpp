// The client program: everything happens in run().
#include "lib/run.h"

int main() { return qirv::app::run(); }
