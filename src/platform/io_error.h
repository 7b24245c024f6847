#pragma once
// The text of an asio failure: the OS's own words for a system error
// ("No such file or directory (os error 2)"), asio's for the rest.

#include "platform/files.h"

#include <asio/error.hpp>

#include <string>
#include <system_error>

namespace qirv::platform {

inline std::string io_error_text(const std::error_code& ec) {
    if (ec.category() == asio::error::get_system_category()) return os_error_text(ec.value());
    return ec.message();
}

}  // namespace qirv::platform
