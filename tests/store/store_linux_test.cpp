// Linux specifics: file modes, the XDG data folder and the Secret Service
// when no keyring can be reached.

#include "platform/app_paths.h"
#include "store/fakes.h"
#include "store/secret_service.h"
#include "store/store.h"
#include "store/store_testing.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

namespace qirv::store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

mode_t mode_of(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Sets or clears an environment variable for one test.
class EnvVar {
public:
    EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~EnvVar() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(StoreLinux, KeyFileIsPrivateToTheUser) {
    test::TempDir tmp;
    const fs::path dir = tmp.path() / "share" / "com.qirv.app";
    auto creds = std::make_shared<test::FakeCredentialStore>();
    creds->available = false;
    StoreHandle app{std::make_shared<platform::FixedAppPaths>(dir), creds};
    testing::close_store();

    const mode_t old_umask = ::umask(0);  // the modes must not rely on the umask
    auto accepted = accept_key_file_fallback(app);
    ::umask(old_umask);
    ASSERT_TRUE(accepted.has_value()) << accepted.error().message;
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(dir.parent_path()), 0700u);
    EXPECT_EQ(mode_of(dir / ".master.key"), 0600u);

    ASSERT_TRUE(save_store(app, {{"k", 1}}).has_value());
    EXPECT_EQ(mode_of(dir / "qirv_store.enc"), 0600u);
    reset_secure_store(app);
}

TEST(StoreLinux, ExistingStoreFolderIsTightenedForTheKeyFile) {
    test::TempDir tmp;
    const fs::path dir = tmp.path() / "com.qirv.app";
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::all);
    auto creds = std::make_shared<test::FakeCredentialStore>();
    StoreHandle app{std::make_shared<platform::FixedAppPaths>(dir), creds};
    testing::close_store();
    ASSERT_TRUE(accept_key_file_fallback(app).has_value());
    EXPECT_EQ(mode_of(dir), 0700u);
    reset_secure_store(app);
}

TEST(AppPathsLinux, XdgDataHomeOrHomeLocalShare) {
    auto paths = platform::system_app_paths();
    {
        EnvVar xdg("XDG_DATA_HOME", "/data/home");
        EXPECT_EQ(paths->app_data_dir().value(), fs::path("/data/home/com.qirv.app"));
    }
    for (std::optional<std::string> ignored : {std::optional<std::string>{}, std::optional<std::string>{""},
                                               std::optional<std::string>{"relative/dir"}}) {
        EnvVar xdg("XDG_DATA_HOME", ignored);
        EnvVar home("HOME", "/home/someone");
        EXPECT_EQ(paths->app_data_dir().value(), fs::path("/home/someone/.local/share/com.qirv.app"));
    }
}

// Secret Service calls must come back quickly with "unavailable" when there
// is no bus, a dead bus address or a bus without a keyring.
class SecretServiceUnavailable : public ::testing::Test {
protected:
    void expect_unavailable_quickly() {
        auto store = make_secret_service_store(5s);
        const auto start = std::chrono::steady_clock::now();
        CredentialRead read = store->read("com.qirv.app.test", "master_key");
        EXPECT_EQ(read.outcome, CredentialRead::Outcome::unavailable) << read.detail;
        EXPECT_FALSE(read.detail.empty());
        EXPECT_FALSE(store->write("com.qirv.app.test", "master_key", "secret").has_value());
        EXPECT_FALSE(store->remove("com.qirv.app.test", "master_key").has_value());
        EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    }
};

TEST_F(SecretServiceUnavailable, NoSessionBus) {
    test::TempDir runtime;  // holds no "bus" socket
    EnvVar bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    EnvVar xdg("XDG_RUNTIME_DIR", runtime.path().string());
    EnvVar display("DISPLAY", ":99");  // would invite dbus-launch autolaunch
    expect_unavailable_quickly();
}

TEST_F(SecretServiceUnavailable, DeadBusAddress) {
    test::TempDir runtime;
    EnvVar bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime.path() / "no-bus").string());
    expect_unavailable_quickly();
}

TEST_F(SecretServiceUnavailable, BusWithoutKeyring) {
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed";
    test::TempDir runtime;
    const std::string address = "unix:path=" + (runtime.path() / "bus").string();
    const std::string config = (runtime.path() / "session.conf").string();
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>"
                          << address
                          << "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    const pid_t daemon = ::fork();
    ASSERT_GE(daemon, 0);
    if (daemon == 0) {
        ::execl("/usr/bin/dbus-daemon", "dbus-daemon", "--nofork", "--nosyslog", ("--config-file=" + config).c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    for (int i = 0; i < 200 && !fs::exists(runtime.path() / "bus"); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(runtime.path() / "bus"));
    {
        EnvVar bus("DBUS_SESSION_BUS_ADDRESS", address);
        expect_unavailable_quickly();
    }
    ::kill(daemon, SIGTERM);
    ::waitpid(daemon, nullptr, 0);
}

}  // namespace
}  // namespace qirv::store
