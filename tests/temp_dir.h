/*
 * Creates a randomly named folder on construction and deletes it with its contents on destruction,
 * so a test's files live as long as the object.
 */
#pragma once
// A fresh folder under the system's temporary folder, removed with the
// object.

#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

namespace qirv::testing {

class TempDir {
public:
    explicit TempDir(std::string_view stem = "qirv-test-") {
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() /
                (std::string(stem) + std::to_string(rd()) + "-" + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    // A copy would delete the folder while the other object still uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        // With an error code remove_all reports failure without throwing filesystem_error from the
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace qirv::testing
