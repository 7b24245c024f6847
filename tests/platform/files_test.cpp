#include "platform/files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>

namespace qirv::platform {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
protected:
    FilesTest() {
        std::random_device rd;
        root = fs::temp_directory_path() / ("qirv-files-test-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(root);
    }
    ~FilesTest() override {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    static std::string slurp(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    std::size_t entries() const {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(root)) ++n;
        return n;
    }
    fs::path root;
};

TEST_F(FilesTest, ErrorsReadAsOsTextAndNumber) {
    auto missing = read_file(root / "absent");
    ASSERT_FALSE(missing.has_value());
#ifdef _WIN32
    EXPECT_EQ(missing.error().message, os_error_text(2));
#else
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
#endif
    EXPECT_FALSE(path_exists(root / "absent"));
    EXPECT_FALSE(remove_file(root / "absent").has_value());
}

TEST_F(FilesTest, AtomicWriteReplacesWholeAndLeavesNoTemporaryFile) {
    const fs::path target = root / "data.bin";
    const std::string big(100000, 'x');
    for (const std::string& content : {std::string("first"), std::string(), big, std::string("\0\1\2", 3)}) {
        ASSERT_TRUE(write_file_atomic(target, content).has_value());
        EXPECT_EQ(read_file(target).value(), content);
        EXPECT_EQ(entries(), 1u);
    }
}

TEST_F(FilesTest, FailureBeforeReplaceKeepsTheOldContent) {
    const fs::path target = root / "data.bin";
    ASSERT_TRUE(write_file_atomic(target, "old").has_value());
    fs::path temp;
    auto r = write_file_atomic(target, "new", {[&](const fs::path& t) -> Result<void> {
                                   temp = t;
                                   return err("stopped");
                               }});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "stopped");
    EXPECT_EQ(read_file(target).value(), "old");
    EXPECT_EQ(read_file(temp).value(), "new");
    EXPECT_EQ(temp.filename().string().rfind(temp_file_prefix(target), 0), 0u);
}

TEST_F(FilesTest, CreateDirectories) {
    const fs::path deep = root / "a" / "b" / "c";
    ASSERT_TRUE(platform::create_directories(deep).has_value());
    ASSERT_TRUE(platform::create_directories(deep).has_value());  // already there
    EXPECT_TRUE(fs::is_directory(deep));

    std::ofstream(root / "file") << "x";
    auto blocked = platform::create_directories(root / "file" / "sub");
    ASSERT_FALSE(blocked.has_value());
    EXPECT_NE(blocked.error().message.find(" (os error "), std::string::npos);
}

TEST_F(FilesTest, RenameReplacesTheTarget) {
    ASSERT_TRUE(write_file_atomic(root / "a", "A").has_value());
    ASSERT_TRUE(write_file_atomic(root / "b", "B").has_value());
    ASSERT_TRUE(rename_file(root / "a", root / "b").has_value());
    EXPECT_EQ(read_file(root / "b").value(), "A");
    EXPECT_FALSE(path_exists(root / "a"));
}

}  // namespace
}  // namespace qirv::platform
