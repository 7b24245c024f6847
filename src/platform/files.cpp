#include "platform/files.h"

namespace qirv::platform {

std::string temp_file_prefix(const std::filesystem::path& target) {
    return target.filename().string() + ".tmp-";
}

}  // namespace qirv::platform
