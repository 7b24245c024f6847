// Temporary: the WireGuard engine's error names until src/wireguard lands on
// this branch. Delete with the merge of the engine.

#include "wireguard/tunnel.h"

namespace qirv::wireguard {

const char* error_name(Error e) {
    switch (e) {
        case Error::InvalidAeadTag:
            return "InvalidAeadTag";
        case Error::NoCurrentSession:
            return "NoCurrentSession";
        default:
            return "Error";
    }
}

}  // namespace qirv::wireguard
