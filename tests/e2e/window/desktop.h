#pragma once
// The user's screen and hands for the window end-to-end tests: a virtual
// display (Xvfb) or one someone else started, the program's window in it,
// clicks and keys at the page's coordinates (xdotool), screenshots
// (ImageMagick) and the window manager's close request (close_window.py
// beside this header).

#include "e2e/wireguard_peer.h"
#include "test_paths.h"

#include <sys/wait.h>

#include <utility>

namespace qirv::testing::e2e {

namespace netns = qirv::testing::netns;

inline std::string missing_desktop_tools() {
    for (const char* tool : {"Xvfb", "xdotool", "import", "compare"})
        if (netns::find_program(tool).empty()) return std::string("needs ") + tool;
    return {};
}

// Xvfb, the program's window in it, and the user's hands.
class Desktop {
public:
    // A virtual display of its own; screenshots and tool output go to `logs`.
    Desktop(const fs::path& scratch, fs::path logs) : home_(scratch / "home"), logs_(std::move(logs)) {
        fs::create_directories(home_);
        fs::create_directories(logs_);
        for (int n = 100 + ::getpid() % 700;; ++n) {
            if (fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
            display_ = ":" + std::to_string(n);
            break;
        }
        xvfb_ = netns::start({"Xvfb", display_, "-screen", "0", "800x600x24", "-nolisten", "tcp"},
                             (logs_ / "xvfb.log").string());
    }
    // A display someone else runs (":N"), with a window on it titled "Qirv".
    Desktop(const fs::path& scratch, fs::path logs, std::string display)
        : home_(scratch / "home"), logs_(std::move(logs)), display_(std::move(display)) {
        fs::create_directories(home_);
        fs::create_directories(logs_);
    }
    ~Desktop() {
        if (program_ > 0) netns::stop(program_);
        netns::stop(xvfb_);
    }

    std::vector<std::string> env() const {
        std::vector<std::string> e = {"DISPLAY=" + display_, "HOME=" + home_.string(),
                                      "XDG_CONFIG_HOME=" + (home_ / ".config").string(),
                                      "XDG_DATA_HOME=" + (home_ / ".local/share").string(),
                                      "XDG_CACHE_HOME=" + (home_ / ".cache").string(),
                                      "XDG_RUNTIME_DIR=" + home_.string(), "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                      "QIRVVPN_BACKEND=in_process", "ASAN_OPTIONS=detect_leaks=0",
                                      "LIBGL_ALWAYS_SOFTWARE=1", "WEBKIT_DISABLE_COMPOSITING_MODE=1"};
        return e;
    }

    bool start_program(const std::string& program) {
        program_log_ = (logs_ / (fs::path(program).filename().string() + ".log")).string();
        fs::remove(program_log_);
        if (!e2e::wait_for([&] { return fs::exists("/tmp/.X11-unix/X" + display_.substr(1)); }, 10s)) return false;
        program_ = netns::start({program}, program_log_, env());
        if (program_ <= 0) return false;
        return find_window(30s);
    }
    // The program's window, once it is there.
    bool find_window(std::chrono::milliseconds within) {
        return e2e::wait_for(
            [&] {
                window_ = tool_output({"xdotool", "search", "--name", "^Qirv$"});
                return !window_.empty();
            },
            within);
    }
    // What the display holds when a window is not found: the last search's
    // whole output with its exit code, and the tree of windows by name.
    std::string diagnosis() const {
        std::string text = "xdotool search --name ^Qirv$: " + tool_text({"xdotool", "search", "--name", "^Qirv$"});
        text += "\nxwininfo -root -tree: " + tool_text({"xwininfo", "-root", "-tree"});
        return text;
    }
    std::string program_log() const { return e2e::read_text(program_log_); }
    pid_t program() const { return program_; }
    const std::string& window() const { return window_; }

    // A command's first output line, run against our display; empty when it
    // fails.
    std::string tool_output(std::vector<std::string> argv) const {
        auto [code, text] = run_tool(std::move(argv));
        if (code != 0) return {};
        return e2e::trimmed(text.substr(0, text.find('\n')));
    }
    // A command's whole output and exit code, for a failure's message.
    std::string tool_text(std::vector<std::string> argv) const {
        auto [code, text] = run_tool(std::move(argv));
        return "exit " + std::to_string(code) + "\n" + text.substr(0, 4000);
    }
    int tool(std::vector<std::string> argv) const {
        const pid_t pid = netns::start(std::move(argv), (logs_ / "tools.log").string(), env());
        return pid <= 0 ? 127 : netns::wait_exit(pid);
    }

    void click(int x, int y) {
        tool({"xdotool", "mousemove", "--window", window_, std::to_string(x), std::to_string(y), "click", "1"});
        std::this_thread::sleep_for(300ms);
    }
    // The page handles keys after the window host has passed them on: a
    // click right after typing can overtake the last keys.
    void type(const std::string& text) {
        tool({"xdotool", "type", "--delay", "40", text});
        std::this_thread::sleep_for(1500ms);
    }
    fs::path screenshot(const std::string& name) {
        const auto file = logs_ / (name + ".png");
        tool({"import", "-window", "root", file.string()});
        return file;
    }
    // A screenshot once the screen has stopped changing (two shots 250 ms
    // apart alike in `region`, the whole screen when empty), or the last one
    // after `within`: animations and replies take as long as they take on a
    // loaded machine. The brand backdrop of the account screens moves all the
    // time, so those compare the form's side only.
    fs::path settled(const std::string& name, const std::string& region = "", std::chrono::milliseconds within = 15s) {
        const auto file = logs_ / (name + ".png");
        const auto previous = home_ / "previous.png";
        tool({"import", "-window", "root", previous.string()});
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(250ms);
            tool({"import", "-window", "root", file.string()});
            const bool alike = region.empty() ? tool({"compare", "-metric", "AE", previous.string(), file.string(),
                                                      (home_ / "diff.png").string()}) == 0
                                              : !region_differs(previous, file, region);
            if (alike) break;
            fs::copy_file(file, previous, fs::copy_options::overwrite_existing);
        }
        return file;
    }
    // The colour of one pixel of a screenshot as ImageMagick names it,
    // "srgb(r,g,b)".
    std::string pixel(const fs::path& shot, int x, int y) const {
        return tool_output({"convert", shot.string(), "-crop", "1x1+" + std::to_string(x) + "+" + std::to_string(y),
                            "-format", "%[pixel:p{0,0}]", "info:"});
    }
    // Waits until the pixel at (x, y) of the screen is `colour`; the last
    // screenshot is kept as `name`.
    bool wait_for_pixel(const std::string& name, int x, int y, const std::string& colour,
                        std::chrono::milliseconds within) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        for (;;) {
            if (pixel(screenshot(name), x, y) == colour) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(250ms);
        }
    }
    // The pixels of a region of two screenshots differ.
    bool region_differs(const fs::path& a, const fs::path& b, const std::string& geometry) {
        const auto ca = (home_ / "a.png").string(), cb = (home_ / "b.png").string();
        tool({"convert", a.string(), "-crop", geometry, "+repage", ca});
        tool({"convert", b.string(), "-crop", geometry, "+repage", cb});
        // compare exits 0 when the images are alike, 1 when they differ.
        return tool({"compare", "-metric", "AE", ca, cb, (home_ / "diff.png").string()}) == 1;
    }
    void close_window() {
        tool({"/usr/bin/python3", std::string(qirv::tests_source_dir()) + "/e2e/window/close_window.py", window_});
        std::this_thread::sleep_for(500ms);
    }
    bool program_exited(std::chrono::milliseconds within, int& code) {
        return e2e::wait_for(
            [&] {
                int status = 0;
                if (::waitpid(program_, &status, WNOHANG) != program_) return false;
                code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                program_ = -1;
                return true;
            },
            within);
    }

private:
    // A command run against our display to its end: its exit code (127 when
    // it could not start) and its output.
    std::pair<int, std::string> run_tool(std::vector<std::string> argv) const {
        const auto out = (home_ / "tool.out").string();
        fs::remove(out);
        const pid_t pid = netns::start(std::move(argv), out, env());
        const int code = pid <= 0 ? 127 : netns::wait_exit(pid);
        return {code, e2e::read_text(out)};
    }

    fs::path home_;
    fs::path logs_;
    std::string display_;
    pid_t xvfb_ = -1;
    pid_t program_ = -1;
    std::string program_log_;
    std::string window_;
};

}  // namespace qirv::testing::e2e
