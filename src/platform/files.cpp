/*
 * Names the temporary files of atomic writes and clears leftovers: entries beside the target are
 * matched by prefix and process id, collected, and deleted only after the listing ends.
 */
#include "platform/files.h"

#include "platform/files_internal.h"

#include <algorithm>
#include <charconv>
#include <system_error>
#include <vector>

namespace qirv::platform {

std::string temp_file_prefix(const std::filesystem::path& target) {
    return target.filename().string() + ".tmp-";
}

std::size_t remove_stale_temp_files(const std::filesystem::path& target) {
    namespace fs = std::filesystem;
    const std::string prefix = temp_file_prefix(target);
    std::vector<fs::path> stale;
    std::error_code ec;
    // A folder that cannot be listed ends the loop quietly; what was found until then is still
    // deleted.
    for (fs::directory_iterator it(target.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        // Compared in the native encoding: other names in the folder may not convert to narrow text.
        const fs::path filename = it->path().filename();
        const fs::path::string_type& name = filename.native();
        // The length check comes first, as std::equal would read past a shorter name.
        if (name.size() <= prefix.size() || !std::equal(prefix.begin(), prefix.end(), name.begin())) continue;
        std::string rest;
        // Keeps the digits and the dash ending them: "812-3" leaves "812-", parsed as 812 up to
        // the dash; "812x" leaves "812" and is skipped below.
        for (auto c = name.begin() + static_cast<std::ptrdiff_t>(prefix.size()); c != name.end(); ++c) {
            if (*c < '0' || *c > '9') {
                if (*c == '-') rest += '-';
                break;
            }
            rest += static_cast<char>(*c);
        }
        std::uint64_t pid = 0;
        auto [end_of_pid, parsed] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
        // Only names of our own making: "<pid>-<counter>".
        if (parsed != std::errc{} || end_of_pid == rest.data() + rest.size() || *end_of_pid != '-') continue;
        // A leftover whose id a running process has since taken over stays.
        if (pid == detail::current_process_id() || detail::process_gone(pid)) stale.push_back(it->path());
    }
    std::size_t removed = 0;
    for (const auto& path : stale)
        if (remove_file(path)) ++removed;
    return removed;
}

}  // namespace qirv::platform
