// The client program: everything happens in run().
#include "app/run.h"

int main() { return qirv::app::run(); }
