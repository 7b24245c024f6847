// Linux specifics: file modes, the XDG data folder and the Secret Service
// when no keyring can be reached.

#include "platform/app_paths.h"

#include "hang_guard.h"
#include "store/fakes.h"
#include "store/secret_service.h"
#include "store/store.h"
#include "store/store_testing.h"
#include "test_paths.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace qirv::store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The mask drops the file type and keeps the permission bits together with setuid, setgid and
// sticky. stat follows links, so for a link this is the target's mode.
mode_t mode_of(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Sets or clears an environment variable for one test.
class EnvVar {
public:
    // An empty optional unsets the variable, which differs from setting it to an empty string.
    EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
        // The old value is copied because the pointer from getenv may become invalid once the
        // variable is changed.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~EnvVar() {
        // A variable that was not set before is unset again, not left behind as an empty one.
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive this object; string literals do.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(StoreLinux, KeyFileIsPrivateToTheUser) {
    test::TempDir tmp;
    // Neither "share" nor the folder below it exists yet, so the modes of both show how the store
    // creates folders.
    const fs::path dir = tmp.path() / "share" / "com.qirv.app";
    auto creds = std::make_shared<test::FakeCredentialStore>();
    creds->available = false;
    StoreHandle app{std::make_shared<platform::FixedAppPaths>(dir), creds};
    testing::close_store();

    const mode_t old_umask = ::umask(0);  // the modes must not rely on the umask
    // The result is checked only after the umask is restored: a failing ASSERT returns at once and
    // would leave the whole process with a umask of 0.
    auto accepted = accept_key_file_fallback(app);
    ::umask(old_umask);
    ASSERT_TRUE(accepted.has_value()) << accepted.error().message;
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(dir.parent_path()), 0700u);
    EXPECT_EQ(mode_of(dir / ".master.key"), 0600u);

    ASSERT_TRUE(save_store(app, {{"k", 1}}).has_value());
    EXPECT_EQ(mode_of(dir / "qirv_store.enc"), 0600u);
    // The store's state outlives the test, so it is reset before the temporary folder goes away.
    reset_secure_store(app);
}

TEST(StoreLinux, ExistingStoreFolderIsTightenedForTheKeyFile) {
    test::TempDir tmp;
    const fs::path dir = tmp.path() / "com.qirv.app";
    fs::create_directories(dir);
    // Sets 0777 explicitly, because the umask may already have narrowed the mode of the folder
    // just created.
    fs::permissions(dir, fs::perms::all);
    auto creds = std::make_shared<test::FakeCredentialStore>();
    StoreHandle app{std::make_shared<platform::FixedAppPaths>(dir), creds};
    testing::close_store();
    // The credential store is available in this test, but accepting the fallback must tighten the
    // folder all the same.
    ASSERT_TRUE(accept_key_file_fallback(app).has_value());
    EXPECT_EQ(mode_of(dir), 0700u);
    reset_secure_store(app);
}

TEST(StoreLinux, LooseModesAreTightenedWithOneWarning) {
    test::TempDir tmp;
    const fs::path dir = tmp.path() / "com.qirv.app";
    auto creds = std::make_shared<test::FakeCredentialStore>();
    creds->available = false;
    StoreHandle app{std::make_shared<platform::FixedAppPaths>(dir), creds};
    testing::close_store();
    ASSERT_TRUE(accept_key_file_fallback(app).has_value());
    ASSERT_TRUE(save_store(app, {{"k", 1}}).has_value());
    fs::permissions(dir, static_cast<fs::perms>(0755));
    fs::permissions(dir / ".master.key", static_cast<fs::perms>(0644));

    // At start: the folder and the key file, each named in one warning.
    testing::close_store();
    ::testing::internal::CaptureStderr();
    // Called twice under one capture: the second call must not repeat the warnings, so the counts
    // below cover both.
    ASSERT_EQ(init_secure_store(app).value(), SecureStoreStatus::ok);
    ASSERT_EQ(init_secure_store(app).value(), SecureStoreStatus::ok);
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(dir / ".master.key"), 0600u);
    // Counts the places where the text occurs in the captured output.
    auto count = [&](const std::string& what) {
        std::size_t n = 0;
        for (auto at = logged.find(what); at != std::string::npos; at = logged.find(what, at + 1)) ++n;
        return n;
    };
    // The folder's path is also the start of the key file's path, but there "/.master.key" follows
    // it, so the longer search text keeps the two warnings apart.
    EXPECT_EQ(count(dir.string() + " was open to other users"), 1u) << logged;
    EXPECT_EQ(count((dir / ".master.key").string() + " was open to other users"), 1u) << logged;
    EXPECT_EQ(load_store(app), (nlohmann::json{{"k", 1}}));

    // At a save: the folder loosened while the program runs.
    fs::permissions(dir, static_cast<fs::perms>(0750));
    // The store is already open here, so the folder must be checked by the save itself and not
    // just at the start.
    ASSERT_TRUE(save_store(app, {{"k", 2}}).has_value());
    EXPECT_EQ(mode_of(dir), 0700u);

    // Another user's folder is not ours to change.
    fs::permissions(dir, static_cast<fs::perms>(0755));
    // Only root can give the folder to another owner, so this part is left out for ordinary users.
    // The save must succeed and leave 0755 as it is.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
        ASSERT_TRUE(save_store(app, {{"k", 3}}).has_value());
        EXPECT_EQ(mode_of(dir), 0755u);
    }
    reset_secure_store(app);
}

// Runs `f` on a thread of its own: its result, or none when it waits. Then a
// reader hanging on a FIFO at `path` is let go, so that the test can end.
template <class F>
auto without_waiting(F f, const fs::path& path) -> std::optional<decltype(f())> {
    // The launch policy forces a real thread; a deferred call would never become ready. The
    // future's destructor waits for that thread, which is why a blocked reader has to be released
    // before this function returns.
    auto done = std::async(std::launch::async, std::move(f));
    if (done.wait_for(qirv::testing::HANG_GUARD) == std::future_status::ready) return done.get();
    // Opening the write end lets a reader blocked in open() go on, and closing it then gives that
    // reader end of file. With O_NONBLOCK this open fails instead of waiting when a FIFO has no
    // reader.
    int w = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0) ::close(w);
    return std::nullopt;
}

// Odd files at the store's paths: nothing waits, nothing reads without end,
// and what was there is kept aside, not destroyed.
TEST(StoreLinux, SpecialFilesAtTheStorePath) {
    test::TempDir tmp;
    const fs::path dir = tmp.path() / "com.qirv.app";
    auto creds = std::make_shared<test::FakeCredentialStore>();
    StoreHandle app{std::make_shared<platform::FixedAppPaths>(dir), creds};
    testing::close_store();
    // The store stays open through all the cases, so a load that yields nothing is due to the file
    // and not to a missing key.
    ASSERT_EQ(init_secure_store(app).value(), SecureStoreStatus::ok);
    ASSERT_TRUE(save_store(app, {{"k", 1}}).has_value());
    const fs::path store = dir / "qirv_store.enc";

    // The name labels failures, and make puts the odd file at the store's path, which the loop has
    // cleared before.
    struct Case {
        std::string name;
        std::function<void()> make;
    };
    const std::vector<Case> cases{
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(store.c_str(), 0600), 0); }},
        {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", store); }},
        {"link to a good store", [&] {
             // Writes a proper store, moves it away and links to it. The content would load, so
             // the link alone must be the reason for the empty result.
             ASSERT_TRUE(save_store(app, {{"k", 1}}).has_value());
             fs::rename(store, dir / "elsewhere");
             fs::create_symlink(dir / "elsewhere", store);
         }},
        {"file of 17 MiB", [&] {
             // Creates an empty file and extends it to 17 * 1024 * 1024 = 17825792 bytes without
             // writing the data.
             std::ofstream{store};
             fs::resize_file(store, 17 * 1024 * 1024);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes a link itself and not its target, and does not fail when nothing is there.
        fs::remove(store);
        c.make();
        auto loaded = without_waiting([&] { return load_store(app); }, store);
        ASSERT_TRUE(loaded) << "load_store waits";
        EXPECT_EQ(*loaded, nlohmann::json::object());
        // Counted while the odd file is in place. The save moves that file aside and writes a new
        // one, so n entries must become n + 1; overwriting it would leave n.
        const auto before = std::distance(fs::directory_iterator(dir), fs::directory_iterator());
        ASSERT_TRUE(save_store(app, {{"k", 2}}).has_value());
        // symlink_status does not follow links, so a link to a regular file would fail here.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(store)));
        EXPECT_EQ(load_store(app), (nlohmann::json{{"k", 2}}));
        // The odd file moved aside under its own name.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), before + 1);
        // Clears away what was moved aside, so that these files do not pile up from case to case.
        for (const auto& entry : fs::directory_iterator(dir))
            if (entry.path().filename().string().starts_with("qirv_store.enc.unreadable-")) fs::remove(entry.path());
    }
    reset_secure_store(app);
}

// Puts unsuitable files where the key file belongs and expects init_secure_store to fail with the
// message for that case, without blocking and without leaving a master key in memory.
TEST(StoreLinux, SpecialKeyFilesAreRefused) {
    test::TempDir tmp;
    const fs::path dir = tmp.path() / "com.qirv.app";
    const fs::path key = dir / ".master.key";
    auto creds = std::make_shared<test::FakeCredentialStore>();
    // With no credential store to turn to, opening the store depends on the key file.
    creds->available = false;
    StoreHandle app{std::make_shared<platform::FixedAppPaths>(dir), creds};
    // No store has been set up here, so the test must create the folder that will hold the key
    // file.
    fs::create_directories(dir);
    struct Case {
        std::string name;
        std::function<void()> make;
        std::string error;
    };
    const std::vector<Case> cases{
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(key.c_str(), 0600), 0); }, "Invalid argument (os error 22)"},
        {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", key); },
         "Too many levels of symbolic links (os error 40)"},
        {"file of 10 MiB", [&] { std::ofstream(key) << std::string(10 * 1024 * 1024, 'k'); },
         "File too large (os error 27)"},
        {"file of 33 bytes", [&] { std::ofstream(key) << std::string(33, 'k'); },
         "fallback key file has invalid length"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Closed for each case, so that init_secure_store has to look at the new key file.
        testing::close_store();
        fs::remove(key);
        c.make();
        auto status = without_waiting([&] { return init_secure_store(app); }, key);
        ASSERT_TRUE(status) << "init_secure_store waits";
        const auto& r = *status;
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, c.error);
        EXPECT_FALSE(current_master_key().has_value());
    }
}

TEST(AppPathsLinux, XdgDataHomeOrHomeLocalShare) {
    // Created before the variables change, so the expectations hold only if the environment is
    // read at each app_data_dir call.
    auto paths = platform::system_app_paths();
    {
        EnvVar xdg("XDG_DATA_HOME", "/data/home");
        EXPECT_EQ(paths->app_data_dir().value(), fs::path("/data/home/com.qirv.app"));
    }
    // Unset, empty and relative values are all ignored, and the path is then built from HOME.
    for (std::optional<std::string> ignored : {std::optional<std::string>{}, std::optional<std::string>{""},
                                               std::optional<std::string>{"relative/dir"}}) {
        EnvVar xdg("XDG_DATA_HOME", ignored);
        EnvVar home("HOME", "/home/someone");
        EXPECT_EQ(paths->app_data_dir().value(), fs::path("/home/someone/.local/share/com.qirv.app"));
    }
}

// Secret Service calls must come back with "unavailable", without waiting
// out their limit, when there is no bus, a dead bus address or a bus without
// a keyring.
class SecretServiceUnavailable : public ::testing::Test {
protected:
    // The three operations must each fail, and together take less time than the limit given to the
    // store. One call that waits out its limit is enough to fail the last check.
    void expect_unavailable_quickly() {
        auto store = make_secret_service_store(qirv::testing::HANG_GUARD);
        const auto start = std::chrono::steady_clock::now();
        CredentialRead read = store->read("com.qirv.app.test", "master_key");
        EXPECT_EQ(read.outcome, CredentialRead::Outcome::unavailable) << read.detail;
        // The detail must give a reason, since the outcome alone does not tell the causes apart.
        EXPECT_FALSE(read.detail.empty());
        EXPECT_FALSE(store->write("com.qirv.app.test", "master_key", "secret").has_value());
        EXPECT_FALSE(store->remove("com.qirv.app.test", "master_key").has_value());
        EXPECT_LT(std::chrono::steady_clock::now() - start, qirv::testing::HANG_GUARD);
    }
};

TEST_F(SecretServiceUnavailable, NoSessionBus) {
    test::TempDir runtime;  // holds no "bus" socket
    EnvVar bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    // A bus can also be found through this folder, so it points to an empty one; otherwise the
    // user's real session bus might answer.
    EnvVar xdg("XDG_RUNTIME_DIR", runtime.path().string());
    EnvVar display("DISPLAY", ":99");  // would invite dbus-launch autolaunch
    expect_unavailable_quickly();
}

TEST_F(SecretServiceUnavailable, DeadBusAddress) {
    test::TempDir runtime;
    // The address is well formed, but no socket exists there, so connecting fails.
    EnvVar bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime.path() / "no-bus").string());
    expect_unavailable_quickly();
}

// A session bus of our own (dbus-daemon) for one test.
class PrivateBus {
public:
    PrivateBus() {
        // The socket lies in this object's own folder, so buses of different test runs cannot
        // collide.
        address_ = "unix:path=" + (dir_.path() / "bus").string();
        const std::string config = (dir_.path() / "session.conf").string();
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the daemon reads it.
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
                                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig><type>session</type><listen>"
                              << address_
                              << "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                 "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
        // With --nofork the daemon stays the direct child whose pid is kept, so the destructor can
        // stop and reap it.
        daemon_ = spawn({"/usr/bin/dbus-daemon", "--nofork", "--nosyslog", "--config-file=" + config}, {});
        (void)qirv::testing::eventually([&] { return fs::exists(dir_.path() / "bus"); }, 10ms);
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    ~PrivateBus() {
        // The helper is stopped before the bus it is connected to.
        for (pid_t pid : {helper_, daemon_}) {
            // Skips a process that was never started or whose fork failed. This matters because
            // kill with a pid of -1 signals every process the user may signal.
            if (pid <= 0) continue;
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }

    // The constructor stops waiting after its limit, so a caller must check this before using the
    // address.
    bool up() const { return fs::exists(dir_.path() / "bus"); }
    const std::string& address() const { return address_; }

    // Starts the in-memory Secret Service on this bus and waits until it
    // owns its name.
    bool start_secret_service() {
        // The helper's standard output is the pipe's write end, on which it reports that it is
        // ready.
        int out[2];
        if (::pipe(out) != 0) return false;
        helper_ = spawn({"/usr/bin/python3", std::string(qirv::test_data_dir()) + "/mock_secret_service.py"},
                        {"DBUS_SESSION_BUS_ADDRESS=" + address_}, out[1]);
        ::close(out[1]);
        char buf[16] = {};
        // Blocks until the helper writes or exits. End of file can arrive only because the parent
        // has closed its own copy of the write end.
        const ssize_t n = ::read(out[0], buf, sizeof buf - 1);  // "ready" or end of file
        ::close(out[0]);
        return n > 0 && std::string_view(buf, static_cast<std::size_t>(n)).starts_with("ready");
    }

private:
    // Returns the child's pid, or -1 when fork fails. In the child it does not return: it either
    // becomes the new program or exits with 127, so the test code never runs twice.
    static pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env, int stdout_fd = -1) {
        const pid_t pid = ::fork();
        if (pid != 0) return pid;
        if (stdout_fd >= 0) ::dup2(stdout_fd, STDOUT_FILENO);
        // putenv keeps the pointer and makes no copy, so env must live until execv. This happens
        // in the child, and the parent's environment stays unchanged.
        for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }

    // Removed only after the destructor's body has stopped both processes that use it.
    test::TempDir dir_;
    std::string address_;
    pid_t daemon_ = -1;
    pid_t helper_ = -1;
};

bool have_python_dbus() {
    // Checks for the interpreter first, then runs it to see whether both modules can be imported.
    return ::access("/usr/bin/python3", X_OK) == 0 &&
           std::system("/usr/bin/python3 -c 'import dbus, gi.repository.GLib' >/dev/null 2>&1") == 0;
}

TEST_F(SecretServiceUnavailable, BusWithoutKeyring) {
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed";
    PrivateBus bus;
    ASSERT_TRUE(bus.up());
    // Declared after the bus, so the old address is restored before the daemon stops.
    EnvVar address("DBUS_SESSION_BUS_ADDRESS", bus.address());
    expect_unavailable_quickly();
}

// libsecret against a Secret Service in memory on a private session bus.
class SecretService : public ::testing::Test {
protected:
    // The work is done here and not in a constructor because a skip or fatal failure in SetUp
    // keeps the test body from running.
    void SetUp() override {
        if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed";
        if (!have_python_dbus()) GTEST_SKIP() << "python3 with dbus and gi is not installed";
        bus.emplace();  // only now: it waits for a daemon that may not exist
        ASSERT_TRUE(bus->up());
        ASSERT_TRUE(bus->start_secret_service());
        // Set last, once the service has reported ready, so that a store made by the test finds it
        // at once.
        address.emplace("DBUS_SESSION_BUS_ADDRESS", bus->address());
    }

    // Members are destroyed in reverse order: the environment is restored first, then the bus is
    // stopped.
    std::optional<PrivateBus> bus;
    std::optional<EnvVar> address;
};

// The three read outcomes.
TEST_F(SecretService, RoundTrip) {

    auto store = make_secret_service_store(qirv::testing::HANG_GUARD);
    CredentialRead absent = store->read("com.qirv.app.test", "master_key");
    EXPECT_EQ(absent.outcome, CredentialRead::Outcome::not_found) << absent.detail;

    auto written = store->write("com.qirv.app.test", "master_key", "first");
    ASSERT_TRUE(written.has_value()) << written.error().message;
    // A second account under the same service shows that writing or removing the master key
    // touches only its own entry.
    ASSERT_TRUE(store->write("com.qirv.app.test", "other", "unrelated").has_value());
    // Writing the same account again must replace the secret, so the read below expects "second".
    ASSERT_TRUE(store->write("com.qirv.app.test", "master_key", "second").has_value());
    CredentialRead read = store->read("com.qirv.app.test", "master_key");
    ASSERT_EQ(read.outcome, CredentialRead::Outcome::found) << read.detail;
    EXPECT_EQ(read.secret, "second");
    EXPECT_EQ(store->read("com.qirv.app.test", "other").secret, "unrelated");

    // A secret that is not text is an unreadable entry, not a key to decode.
    ASSERT_TRUE(store->write("com.qirv.app.test", "master_key", "\xff\xfe").has_value());
    CredentialRead binary = store->read("com.qirv.app.test", "master_key");
    EXPECT_EQ(binary.outcome, CredentialRead::Outcome::unavailable);
    // The unreadable bytes must not be handed out alongside the failure.
    EXPECT_EQ(binary.secret, "");

    ASSERT_TRUE(store->remove("com.qirv.app.test", "master_key").has_value());
    EXPECT_EQ(store->read("com.qirv.app.test", "master_key").outcome, CredentialRead::Outcome::not_found);
    // A second removal fails, as it does with the Windows store and the fake.
    EXPECT_FALSE(store->remove("com.qirv.app.test", "master_key").has_value());
    EXPECT_EQ(store->read("com.qirv.app.test", "other").outcome, CredentialRead::Outcome::found);
}

// The store's master key kept in the keyring across runs.
TEST_F(SecretService, MasterKeyLivesInTheKeyring) {

    test::TempDir tmp;
    StoreHandle app{std::make_shared<platform::FixedAppPaths>(tmp.path() / "com.qirv.app"),
                    make_secret_service_store(qirv::testing::HANG_GUARD)};
    testing::close_store();
    ASSERT_EQ(init_secure_store(app).value(), SecureStoreStatus::ok);
    ASSERT_TRUE(save_store(app, {{"device_id", "d"}}).has_value());
    // With a working keyring the key must not be written to the fallback file as well.
    EXPECT_FALSE(fs::exists(tmp.path() / "com.qirv.app" / ".master.key"));

    testing::close_store();
    ASSERT_EQ(init_secure_store(app).value(), SecureStoreStatus::ok);
    // The value can be read only if the second run gets the same key back from the keyring.
    EXPECT_EQ(store_get_string(app, "device_id"), "d");

    reset_secure_store(app);
    // The reset must delete the keyring entry too, not only the files in the store's folder.
    EXPECT_EQ(app.credentials->read("com.qirv.app", "master_key").outcome, CredentialRead::Outcome::not_found);
}

}  // namespace
}  // namespace qirv::store
