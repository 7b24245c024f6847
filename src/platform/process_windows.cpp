#include "platform/process.h"
#include "platform/process_quote.h"
#include "platform/standard_handles_windows.h"
#include "platform/utf16.h"
#include "platform/win32.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace qirv::platform {
namespace {

std::string utf8_path(const std::filesystem::path& p) {
    auto u8 = p.u8string();
    return std::string(u8.begin(), u8.end());
}

// One pipe end served by a thread of its own, reading all output. Its state
// is shared with the thread, so a thread that cannot be woken (a descendant
// keeps the pipe open and cancelling is not honoured) is left behind rather
// than waited for forever.
class Pump {
public:
    static std::unique_ptr<Pump> reader(UniqueHandle<HANDLE> pipe) {
        auto p = std::unique_ptr<Pump>(new Pump(std::move(pipe)));
        std::thread([st = p->st_] {
            char buf[8192];
            DWORD n = 0;
            while (::ReadFile(st->pipe.get(), buf, sizeof buf, &n, nullptr) && n > 0) {
                std::lock_guard lock(st->mu);
                st->data.append(buf, n);
            }
            st->finish();
        }).detach();
        return p;
    }
    // Waits for the thread's end; cancels its I/O when it has not ended by then.
    std::string finish_within(DWORD ms) {
        if (!st_->wait(ms)) {
            {
                std::lock_guard lock(st_->mu);
                if (!st_->done && st_->pipe) ::CancelIoEx(st_->pipe.get(), nullptr);
            }
            st_->wait(1000);
        }
        std::lock_guard lock(st_->mu);
        return st_->data;
    }

private:
    struct State {
        explicit State(UniqueHandle<HANDLE> h) : pipe(std::move(h)) {}
        UniqueHandle<HANDLE> pipe;
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        std::string data;
        void finish() {
            {
                std::lock_guard lock(mu);
                done = true;
            }
            cv.notify_all();
        }
        bool wait(DWORD ms) {
            std::unique_lock lock(mu);
            return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return done; });
        }
    };
    explicit Pump(UniqueHandle<HANDLE> pipe) : st_(std::make_shared<State>(std::move(pipe))) {}
    std::shared_ptr<State> st_;
};

// A pipe the program writes to: its `child` end is inherited by the
// program, its `parent` end stays in this process.
struct Pipe {
    UniqueHandle<HANDLE> parent, child;
};

Result<Pipe> make_output_pipe() {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    Pipe p;
    if (!::CreatePipe(p.parent.out(), p.child.out(), &sa, 0)) return last_os_error();
    ::SetHandleInformation(p.parent.get(), HANDLE_FLAG_INHERIT, 0);
    return p;
}

// The program's standard input: the whole text in a temporary file of this
// process's alone (no one else may open it; it goes when the last handle
// closes), so what the program reads was complete before it started.
Result<UniqueHandle<HANDLE>> whole_input(std::string_view text) {
    static std::atomic<unsigned> counter{0};
    wchar_t dir[MAX_PATH + 1];
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, dir);
    if (n == 0 || n > MAX_PATH) return last_os_error();
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    UniqueHandle<HANDLE> file;
    // A name planted by someone else is passed over, never opened.
    for (int attempt = 0; attempt < 100 && !file; ++attempt) {
        const std::wstring path = std::wstring(dir, n) + L"qirv-input-" + std::to_wstring(::GetCurrentProcessId()) +
                                  L"-" + std::to_wstring(counter++);
        *file.out() = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, &inherit, CREATE_NEW,
                                    FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (!file && ::GetLastError() != ERROR_FILE_EXISTS) return last_os_error();
    }
    if (!file) return last_os_error();
    while (!text.empty()) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1 << 30));
        if (!::WriteFile(file.get(), text.data(), chunk, &written, nullptr)) return last_os_error();
        text.remove_prefix(written);
    }
    if (::SetFilePointer(file.get(), 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER) return last_os_error();
    return file;
}

// A started program, and this process's ends of its output pipes.
struct Running {
    UniqueHandle<HANDLE> process, thread;
    UniqueHandle<HANDLE> out, err;
};

// Makes the program's input and output pipes and starts it; what failed,
// without the command.
Result<Running> start(const ProcessCommand& command) {
    auto line = windows_command_line(utf8_path(command.program), command.args);
    if (!line) return std::move(line).error();
    std::wstring wline = to_utf16(*line);
    const std::wstring wprogram = command.program.wstring();
    QIRV_TRY(auto in, whole_input(command.stdin_text ? std::string_view(*command.stdin_text) : std::string_view()));
    QIRV_TRY(auto out, make_output_pipe());
    QIRV_TRY(auto errors, make_output_pipe());
    detail::StandardHandlesOnly startup;
    QIRV_TRY_VOID(startup.set(in.get(), out.child.get(), errors.child.get()));
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(wprogram.c_str(), wline.data(), nullptr, nullptr, TRUE,
                          CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, startup.info(), &pi))
        return last_os_error();
    // The program's ends close on return, so the reads see the end when the
    // program's copies close.
    return Running{UniqueHandle<HANDLE>(pi.hProcess), UniqueHandle<HANDLE>(pi.hThread), std::move(out.parent),
                   std::move(errors.parent)};
}

// Whether the program exits within `timeout` (at most just short of
// Windows' INFINITE).
bool exits_within(const UniqueHandle<HANDLE>& process, std::chrono::milliseconds timeout) {
    const auto ms = timeout.count();
    const DWORD wait = ms <= 0 ? 0 : ms >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms);
    return ::WaitForSingleObject(process.get(), wait) == WAIT_OBJECT_0;
}

class SystemProcessRunner final : public ProcessRunner {
public:
    Result<ProcessOutput> run(const ProcessCommand& command) override {
        const std::string shown = command_line_text(command);
        auto started = start(command);
        if (!started) return err("failed to start `" + shown + "`: " + started.error().message);
        Running& program = *started;
        auto stdout_pump = Pump::reader(std::move(program.out));
        auto stderr_pump = Pump::reader(std::move(program.err));
        if (!exits_within(program.process, command.timeout)) {
            ::TerminateProcess(program.process.get(), 1);
            ::WaitForSingleObject(program.process.get(), 5000);
            stdout_pump->finish_within(0);
            stderr_pump->finish_within(0);
            return err("`" + shown + "` timed out after " + std::to_string(command.timeout.count()) + " ms");
        }
        ProcessOutput result;
        DWORD code = 0;
        ::GetExitCodeProcess(program.process.get(), &code);
        result.exit_code = code;
        // Output still in the pipes is read; a descendant that keeps them
        // open is not waited for.
        result.stdout_bytes = stdout_pump->finish_within(2000);
        result.stderr_bytes = stderr_pump->finish_within(2000);
        return result;
    }
};

}  // namespace

std::shared_ptr<ProcessRunner> system_process_runner() {
    static const std::shared_ptr<ProcessRunner> runner = std::make_shared<SystemProcessRunner>();
    return runner;
}

Result<std::filesystem::path> system_program(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\:\"\0", 0, 5) != std::string_view::npos)
        return err("not a program name: `" + std::string(name) + "`");
    // The system directory as Windows reports it, not %SystemRoot% from an
    // environment the caller may have set.
    wchar_t dir[MAX_PATH + 1];
    UINT n = ::GetSystemDirectoryW(dir, MAX_PATH + 1);
    if (n == 0 || n > MAX_PATH) return last_os_error().prefixed("system directory unknown: ");
    std::filesystem::path candidate = std::filesystem::path(std::wstring(dir, n)) / (to_utf16(name) + L".exe");
    DWORD attrs = ::GetFileAttributesW(candidate.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY))
        return err("system program `" + std::string(name) + "` not found in " + utf8_path(candidate.parent_path()));
    return candidate;
}

Result<std::filesystem::path> running_program() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return last_os_error().prefixed("the running program's path: ");
        if (n < path.size()) return std::filesystem::path(path.substr(0, n));
        // Cut to the buffer: a longer one until the limit of a path.
        if (path.size() >= 32768) return err("the running program's path is too long");
        path.resize(path.size() * 2);
    }
}

}  // namespace qirv::platform
