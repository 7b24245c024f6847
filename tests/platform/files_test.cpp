/*
 * Runs the file functions against real files in a temporary folder and checks their results, their
 * error texts and what is left on disk. The fixture gives each FilesTest test a new folder and
 * removes it afterwards, so the tests share nothing there. Atomic writes and the sweep of stale
 * temporary files are tied together by temp_file_prefix, from which the tests build the names they
 * expect. The tests of links, pipes, modes and in-place writes are not built on Windows, while the
 * process id helpers have a branch for each system. The lock test queues a second thread behind
 * the first holder.
 */
#include "platform/files.h"

#include "hang_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace qirv::platform {
namespace {

namespace fs = std::filesystem;

// Widened to 64 bits on both systems, so that the temporary file names can be put together in the
// same way.
std::uint64_t own_pid() {
#ifdef _WIN32
    return ::GetCurrentProcessId();
#else
    return static_cast<std::uint64_t>(::getpid());
#endif
}

// A process that runs and is not this one.
std::uint64_t other_live_pid() {
#ifdef _WIN32
    // Walks the list of processes and stops at the first whose id is neither 0 nor our own.
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless the size is filled in first.
    entry.dwSize = sizeof entry;
    std::uint64_t found = 0;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more && !found; more = ::Process32NextW(snapshot, &entry))
        if (entry.th32ProcessID != 0 && entry.th32ProcessID != ::GetCurrentProcessId()) found = entry.th32ProcessID;
    ::CloseHandle(snapshot);
    // Still 0 if the list could not be read or held no other process; the caller asserts against
    // that.
    return found;
#else
    // If the parent has ended, the kernel has already named another one, so this id is not a stale
    // one. It is 0 when the parent lies outside our process id namespace, which the caller's
    // assertion catches.
    return static_cast<std::uint64_t>(::getppid());
#endif
}

// Above Linux's largest process id, and no Windows one (those are multiples of 4).
constexpr std::uint64_t gone_pid = 999999999;

// Owns one folder for the length of a test. Whatever a test makes goes below root, so the
// destructor can clear it in one call, even after a failed assertion.
class FilesTest : public ::testing::Test {
protected:
    FilesTest() {
        std::random_device rd;
        // Two random numbers make the name, so tests run side by side, or in several processes, do
        // not meet in one folder.
        root = fs::temp_directory_path() / ("qirv-files-test-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(root);
    }
    ~FilesTest() override {
        // The overload with an error code does not throw for a file that cannot be removed; an
        // exception leaving a destructor would end the whole test program.
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    // Gives an empty string for a file that cannot be opened, so a missing file differs from one
    // with known content. Binary mode keeps line ends as they are on disk.
    static std::string slurp(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // Counts what lies directly in root, not what is deeper.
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
    // The wording depends on the system's language, so it is asked for by number instead of
    // written out here.
    EXPECT_EQ(missing.error().message, os_error_text(2));
#else
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
#endif
    EXPECT_FALSE(path_exists(root / "absent"));
    // Removing what is not there is reported as an error, not passed over as already done.
    EXPECT_FALSE(remove_file(root / "absent").has_value());
}

TEST_F(FilesTest, AtomicWriteReplacesWholeAndLeavesNoTemporaryFile) {
    const fs::path target = root / "data.bin";
    const std::string big(100000, 'x');
    // The order makes the file shrink as well as grow: empty after "first", then 100000 bytes,
    // then 3, so bytes left over from a longer content would show. The last string needs its
    // length given, as a literal starting with a zero byte would otherwise count as empty.
    for (const std::string& content : {std::string("first"), std::string(), big, std::string("\0\1\2", 3)}) {
        ASSERT_TRUE(write_file_atomic(target, content).has_value());
        EXPECT_EQ(read_file(target).value(), content);
        // The one entry is the target; a temporary file left behind would make it two.
        EXPECT_EQ(entries(), 1u);
    }
}

TEST_F(FilesTest, FailureBeforeReplaceKeepsTheOldContent) {
    const fs::path target = root / "data.bin";
    ASSERT_TRUE(write_file_atomic(target, "old").has_value());
    fs::path temp;
    // The hook runs when the new bytes are already in the temporary file but the target is not yet
    // replaced. Its error stops the write and comes back unchanged.
    auto r = write_file_atomic(target, "new", {[&](const fs::path& t) -> Result<void> {
                                   temp = t;
                                   return err("stopped");
                               }});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "stopped");
    EXPECT_EQ(read_file(target).value(), "old");
    // After such a stop the temporary file stays on disk with the full new content. Files like
    // this are what remove_stale_temp_files clears later.
    EXPECT_EQ(read_file(temp).value(), "new");
    EXPECT_EQ(temp.filename().string().rfind(temp_file_prefix(target), 0), 0u);
}

TEST_F(FilesTest, CreateDirectories) {
    const fs::path deep = root / "a" / "b" / "c";
    ASSERT_TRUE(platform::create_directories(deep).has_value());
    ASSERT_TRUE(platform::create_directories(deep).has_value());  // already there
    EXPECT_TRUE(fs::is_directory(deep));

    // A plain file stands where a parent folder would be needed, so the call has to fail.
    std::ofstream(root / "file") << "x";
    auto blocked = platform::create_directories(root / "file" / "sub");
    ASSERT_FALSE(blocked.has_value());
    // The system's words differ, so just the form with the error number is checked.
    EXPECT_NE(blocked.error().message.find(" (os error "), std::string::npos);
}

TEST_F(FilesTest, RenameReplacesTheTarget) {
    ASSERT_TRUE(write_file_atomic(root / "a", "A").has_value());
    ASSERT_TRUE(write_file_atomic(root / "b", "B").has_value());
    ASSERT_TRUE(rename_file(root / "a", root / "b").has_value());
    EXPECT_EQ(read_file(root / "b").value(), "A");
    EXPECT_FALSE(path_exists(root / "a"));
}

// A temporary file's name is the prefix, a process id, a dash and a number. The sweep goes by that
// id: a file of a gone process or of this one is removed, one of another live process is kept.
TEST_F(FilesTest, StaleTemporaryFilesOfGoneProcessesAndOfThisOneAreRemoved) {
    const fs::path target = root / "qirv_store.enc";
    ASSERT_TRUE(write_file_atomic(target, "data").has_value());
    const std::string prefix = temp_file_prefix(target);
    const std::uint64_t live = other_live_pid();
    ASSERT_NE(live, 0u);
    struct Case {
        std::string name;
        bool removed;
    };
    for (const Case& c : std::vector<Case>{
             {prefix + std::to_string(gone_pid) + "-0", true},
             {prefix + std::to_string(gone_pid) + "-17", true},
             {prefix + std::to_string(own_pid()) + "-3", true},
             {prefix + std::to_string(live) + "-0", false},  // a write may be under way
             {prefix + "x-0", false},                        // not a name of ours
             {prefix + std::to_string(gone_pid), false},
             {"other.tmp-" + std::to_string(gone_pid) + "-0", false},
         }) {
        // Files that are kept stay for the cases after them, so each call must leave those alone
        // again and count just the file of its own case.
        std::ofstream(root / c.name) << "half";
        EXPECT_EQ(remove_stale_temp_files(target), c.removed ? 1u : 0u) << c.name;
        EXPECT_NE(fs::exists(root / c.name), c.removed) << c.name;
    }
    // The target shares the start of its name with the temporary files and has to survive every
    // sweep.
    EXPECT_EQ(read_file(target).value(), "data");
}

TEST_F(FilesTest, ReadRegularFileRefusesOtherKindsAndSizes) {
    const fs::path file = root / "f";
    ASSERT_TRUE(write_file_atomic(file, std::string(100, 'a')).has_value());
    // The limit is inclusive: 100 bytes pass with a limit of 100. With 99 the whole read fails
    // instead of giving the first 99 bytes.
    EXPECT_EQ(read_regular_file(file, 100).value(), std::string(100, 'a'));
    auto big = read_regular_file(file, 99);
    ASSERT_FALSE(big.has_value());
#ifdef _WIN32
    EXPECT_EQ(big.error().message, os_error_text(ERROR_FILE_TOO_LARGE));
#else
    EXPECT_EQ(big.error().message, "File too large (os error 27)");
#endif
    EXPECT_FALSE(read_regular_file(root, 1000).has_value());  // a folder
    EXPECT_FALSE(read_regular_file(root / "absent", 1000).has_value());
}

TEST_F(FilesTest, RemoveTreeTakesTheFolderWithEverythingInIt) {
    const fs::path tree = root / "run";
    fs::create_directories(tree / "a" / "b" / "c");
    std::ofstream(tree / "top") << "x";
    std::ofstream(tree / "a" / "b" / "c" / "deep") << "x";
    // On Windows a file marked read-only cannot be deleted until the mark is taken off, so the
    // removal has to deal with that. On Linux the folder's permissions decide.
    fs::permissions(tree / "a" / "b" / "c" / "deep", fs::perms::owner_read);  // read-only
    std::ofstream(root / "beside") << "kept";
    auto removed = remove_tree(tree);
    ASSERT_TRUE(removed.has_value()) << removed.error().message;
    EXPECT_FALSE(fs::exists(tree));
    EXPECT_EQ(read_file(root / "beside").value(), "kept");
    // Only a folder.
    EXPECT_FALSE(remove_tree(root / "beside").has_value());
    // The refusal must come before anything is deleted, so the file still has its content.
    EXPECT_EQ(read_file(root / "beside").value(), "kept");
    EXPECT_FALSE(remove_tree(root / "absent").has_value());
}

#ifndef _WIN32
TEST_F(FilesTest, RemoveTreeNeverFollowsALink) {
    // The victim holds the same names as the folder removed: a removal that
    // went through a link would take them.
    const fs::path victim = root / "victim", tree = root / "run";
    // Writes 200 files, half of them one level down. So many make the removal last long enough for
    // the swap further on to fall into the middle of it.
    auto fill = [](const fs::path& dir) {
        fs::create_directories(dir / "sub");
        for (int i = 0; i < 100; ++i) {
            std::ofstream(dir / ("f" + std::to_string(i))) << "precious";
            std::ofstream(dir / "sub" / ("f" + std::to_string(i))) << "precious";
        }
    };
    // Catches a deleted file as well as a changed one, because slurp gives an empty string for a
    // file that is gone.
    auto intact = [&] {
        for (int i = 0; i < 100; ++i)
            if (slurp(victim / ("f" + std::to_string(i))) != "precious" ||
                slurp(victim / "sub" / ("f" + std::to_string(i))) != "precious")
                return false;
        return true;
    };
    fill(victim);

    fs::create_directories(tree / "a");
    fs::create_directory_symlink(victim, tree / "a" / "to-folder");
    fs::create_symlink(victim / "f0", tree / "to-file");
    fs::create_symlink(root / "nowhere", tree / "dangling");
    ASSERT_TRUE(remove_tree(tree).has_value());
    // Asks about the name itself: a plain exists follows links and would call a dangling one
    // absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_TRUE(intact());

    // A link in the folder's own place is refused and left as it is.
    fs::create_directory_symlink(victim, root / "link");
    EXPECT_FALSE(remove_tree(root / "link").has_value());
    EXPECT_TRUE(fs::is_symlink(root / "link"));
    EXPECT_TRUE(intact());

    // The folder's owner swaps a folder for a link while the removal is
    // inside it: the removal goes on in what it opened.
    for (int round = 0; round < 20; ++round) {
        fill(tree / "d");
        // Deleting an entry changes the folder's modification time. The thread below compares
        // against this first value to notice that the removal has begun inside "d".
        struct stat before {};
        ASSERT_EQ(::stat((tree / "d").c_str(), &before), 0);
        std::atomic<bool> done{false};
        std::thread owner([&] {
            struct stat now {};
            while (!done && ::stat((tree / "d").c_str(), &now) == 0 &&
                   now.st_mtim.tv_nsec == before.st_mtim.tv_nsec && now.st_mtim.tv_sec == before.st_mtim.tv_sec) {
            }
            // Fails if "d" is already gone, and then no link is made; that round simply has no
            // swap. Otherwise the half-emptied folder moves aside and a link to the victim takes
            // its name.
            if (::rename((tree / "d").c_str(), (root / ("aside" + std::to_string(round))).c_str()) == 0)
                ::symlink(victim.c_str(), (tree / "d").c_str());
        });
        (void)remove_tree(tree);
        // Lets the thread out of its loop if the removal stopped without changing "d"; the join
        // would otherwise never return. The removal's own result is ignored, as it depends on when
        // the swap came.
        done = true;
        owner.join();
        ASSERT_TRUE(intact()) << "round " << round;
        EXPECT_TRUE(fs::is_directory(victim));
        // Clears what the swap left, so the next round fills a real folder again. remove_all
        // deletes a link, not what it points to, so the victim stays whole.
        std::error_code ec;
        fs::remove_all(tree, ec);
    }

    // Deeper than the bound: refused there, nothing outside touched.
    fs::path deep = tree;
    // Seventy folders inside each other, which is beyond the depth that remove_tree goes down to.
    for (int i = 0; i < 70; ++i) deep /= "n";
    fs::create_directories(deep);
    EXPECT_FALSE(remove_tree(tree).has_value());
    EXPECT_TRUE(intact());
}

TEST_F(FilesTest, ReadRegularFileNeitherFollowsLinksNorWaits) {
    // Nothing opens this pipe for writing, so an ordinary open for reading would block and the
    // test would hang.
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", root / "zero");
    fs::create_symlink(root / "fifo", root / "to-fifo");
    struct Case {
        std::string name, error;
    };
    // The pipe is refused for its kind. The two links are refused for being links, whatever they
    // lead to: the error is the same for a device and for a pipe.
    for (const Case& c : std::vector<Case>{{"fifo", "Invalid argument (os error 22)"},
                                           {"zero", "Too many levels of symbolic links (os error 40)"},
                                           {"to-fifo", "Too many levels of symbolic links (os error 40)"}}) {
        auto r = read_regular_file(root / c.name, 1000);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().message, c.error);
    }
    // A device reached by its own name, with no link in between, is refused for its kind like the
    // pipe.
    EXPECT_EQ(read_regular_file("/dev/null", 1000).error().message, "Invalid argument (os error 22)");
}

TEST_F(FilesTest, TightenToOwner) {
    // Looks at the entry itself, not through a link, and drops the file type so that the
    // permission bits compare directly.
    auto mode_of = [](const fs::path& p) {
        struct stat st {};
        ::lstat(p.c_str(), &st);
        return st.st_mode & 07777;
    };
    const fs::path dir = root / "d", file = root / "d" / "k", other = root / "theirs";
    fs::create_directories(dir);
    std::ofstream(file) << "k";
    std::ofstream(other) << "k";
    ::chmod(dir.c_str(), 0755);
    ::chmod(file.c_str(), 0644);
    ::chmod(other.c_str(), 0644);
    // True means that something was changed: the folder goes from 0755 to 0700 and the file from
    // 0644 to 0600.
    EXPECT_TRUE(tighten_to_owner(dir).value());
    EXPECT_TRUE(tighten_to_owner(file).value());
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_FALSE(tighten_to_owner(dir).value());  // already private: nothing to say
    EXPECT_FALSE(tighten_to_owner(file).value());

    // Someone else's file, and a link, are left alone.
    if (::geteuid() == 0) {
        // Only root can give a file away, so this part is skipped for other users. A foreign file
        // is no error: the answer is false and the mode stays 0644.
        ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(tighten_to_owner(other).value());
        EXPECT_EQ(mode_of(other), 0644u);
    }
    fs::create_symlink(other, root / "link");
    // A link gives an error, not false. When the test does not run as root, the file behind it is
    // still ours with mode 0644, so a call that went through the link would show as 0600.
    EXPECT_FALSE(tighten_to_owner(root / "link").has_value());
    EXPECT_EQ(mode_of(other), 0644u);
}

// The file stays the same file (a bind mount of it, here a second link,
// sees the new bytes), cut to their length; a missing one is not made.
TEST_F(FilesTest, WriteInPlaceKeepsTheFileAndCutsIt) {
    const fs::path file = root / "resolv.conf", other_name = root / "mounted";
    std::ofstream(file) << "nameserver 192.0.2.1\nnameserver 192.0.2.2\n";
    fs::create_hard_link(file, other_name);
    // The first content is 20 bytes over the old 42, so without the cut 22 old bytes would follow
    // it. The empty one must leave an empty file, not the old content.
    for (const std::string& content : {std::string("nameserver 10.8.0.1\n"), std::string(100000, 'x'), std::string()}) {
        ASSERT_TRUE(write_file_in_place(file, content).has_value());
        // Read through the second name: a write that put a new file in place would leave the old
        // bytes here.
        EXPECT_EQ(read_file(other_name).value(), content);
    }
    EXPECT_EQ(write_file_in_place(root / "absent", "x").error().message, "No such file or directory (os error 2)");
    EXPECT_FALSE(path_exists(root / "absent"));
}
#endif

#ifndef _WIN32
// Whether a lock of this process on `path` has a waiter queued behind it.
bool lock_has_a_waiter(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    // The spaces and the colon make these match whole fields: without them process 12 would also
    // match 123. The waiter is a thread of this process, so the line carries our own id.
    const std::string pid = " " + std::to_string(::getpid()) + " ", inode = ":" + std::to_string(st.st_ino) + " ";
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);)
        if (line.find("-> FLOCK") != std::string::npos && line.find(pid) != std::string::npos &&
            line.find(inode) != std::string::npos)
            return true;
    // Also reached when the list cannot be opened, so the caller keeps asking until its own time
    // runs out.
    return false;
}
#endif

// The lock orders holders: a second one waits until the first is dropped.
TEST_F(FilesTest, FileLockIsExclusive) {
    const fs::path path = root / "lock";
    auto first = lock_file(path);
    ASSERT_TRUE(first.has_value()) << first.error().message;
    EXPECT_TRUE(first->held());
    // Two levels of result: an error if the attempt itself failed, and an empty optional if
    // someone else holds the lock. The lock also keeps out a second attempt from the same process.
    auto tried = try_lock_file(path);
    ASSERT_TRUE(tried.has_value()) << tried.error().message;
    EXPECT_FALSE(tried->has_value());
    // Moved, it is still held.
    FileLock moved = std::move(*first);
    EXPECT_FALSE(first->held());
    // A move that let go of the lock on the way would let this attempt in.
    tried = try_lock_file(path);
    ASSERT_TRUE(tried.has_value()) << tried.error().message;
    EXPECT_FALSE(tried->has_value());

    std::atomic<bool> second_held{false};
    std::thread other([&] {
        auto second = lock_file(path);
        second_held = second.has_value() && second->held();
    });
#ifndef _WIN32
    // The second waits in the system, behind the holder.
    EXPECT_TRUE(qirv::testing::eventually([&] { return lock_has_a_waiter(path); }));
#endif
    EXPECT_FALSE(second_held.load());
    // Assigning an empty lock drops the one held, which lets the second thread go on; without this
    // the join below would never return.
    moved = FileLock();
    other.join();
    EXPECT_TRUE(second_held.load());
    // Dropping the lock leaves the file in place, so those who come later lock the same file.
    EXPECT_TRUE(path_exists(path));
}

}  // namespace
}  // namespace qirv::platform
