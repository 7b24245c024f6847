#include "app/program_log.h"

namespace qirv::app {

void log_to_program_file() {}

}  // namespace qirv::app
