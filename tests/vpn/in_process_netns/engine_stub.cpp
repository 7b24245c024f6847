// Temporary, with ../in_process/engine_stub.cpp: deleted with the merge of the engine.
#include "vpn/in_process/engine_stub.cpp"
