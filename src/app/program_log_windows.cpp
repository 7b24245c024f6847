/*
 * Moves the log records into a file in the application data folder, creating the folder first.
 * Each failure is logged as a warning and ends the attempt, so startup goes on without the file.
 */
#include "app/program_log.h"

#include "core/log.h"
#include "platform/app_paths.h"
#include "platform/files.h"

#include <filesystem>

namespace qirv::app {

void log_to_program_file() {
    const log::Target logger{"qirv_lib::app"};
    auto dir = platform::system_app_paths()->app_data_dir();
    if (!dir) {
        logger.warn("qirv: no application data folder for the log file: {}", dir.error().message);
        return;
    }
    if (auto made = platform::create_directories(*dir); !made) {
        logger.warn("qirv: cannot make {} for the log file: {}", dir->string(), made.error().message);
        return;
    }
    // Going through a u8string makes the path read the name as UTF-8.
    const auto file = *dir / std::filesystem::path(std::u8string(CLIENT_LOG_FILE.begin(), CLIENT_LOG_FILE.end()));
    if (auto r = log::to_file({file, CLIENT_LOG_MAX_BYTES, CLIENT_LOG_KEPT}); !r)
        logger.warn("qirv: cannot write the log file {}: {}", file.string(), r.error().message);
}

}  // namespace qirv::app
