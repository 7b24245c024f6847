#include "platform/files.h"
#include "platform/process.h"
#include "platform/process_quote.h"
#include "platform/utf16.h"

#include <windows.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qirv::platform {
namespace {

std::string utf8_path(const std::filesystem::path& p) {
    auto u8 = p.u8string();
    return std::string(u8.begin(), u8.end());
}

class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h) {}
    Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    Handle& operator=(Handle&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = std::exchange(o.h_, nullptr);
        }
        return *this;
    }
    ~Handle() { reset(); }
    HANDLE get() const { return h_; }
    HANDLE* out() {
        reset();
        return &h_;
    }
    explicit operator bool() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
    void reset() {
        if (*this) ::CloseHandle(h_);
        h_ = nullptr;
    }

private:
    HANDLE h_ = nullptr;
};

// One pipe end served by a thread of its own: reading all output, or writing
// the standard input text and closing. Its state is shared with the thread,
// so a thread that cannot be woken (a descendant keeps the pipe open and
// cancelling is not honoured) is left behind rather than waited for forever.
class Pump {
public:
    static std::unique_ptr<Pump> reader(Handle pipe) {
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
    static std::unique_ptr<Pump> writer(Handle pipe, std::string text) {
        auto p = std::unique_ptr<Pump>(new Pump(std::move(pipe)));
        p->st_->data = std::move(text);
        std::thread([st = p->st_] {
            std::string_view left = st->data;
            DWORD n = 0;
            // A program that exits without reading its input is its own business.
            while (!left.empty() &&
                   ::WriteFile(st->pipe.get(), left.data(), static_cast<DWORD>(std::min<std::size_t>(left.size(), 1 << 16)),
                               &n, nullptr))
                left.remove_prefix(n);
            {
                // Closed under the lock: finish_within may be cancelling on it.
                std::lock_guard lock(st->mu);
                st->pipe.reset();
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
        explicit State(Handle h) : pipe(std::move(h)) {}
        Handle pipe;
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
    explicit Pump(Handle pipe) : st_(std::make_shared<State>(std::move(pipe))) {}
    std::shared_ptr<State> st_;
};

// A pipe whose `parent` end stays in this process and whose `child` end is
// inherited by the program.
struct Pipe {
    Handle parent, child;
};

Result<Pipe> make_pipe(bool child_reads) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    Handle r, w;
    if (!::CreatePipe(r.out(), w.out(), &sa, 0)) return err(os_error_text(static_cast<int>(::GetLastError())));
    Pipe p;
    p.child = child_reads ? std::move(r) : std::move(w);
    p.parent = child_reads ? std::move(w) : std::move(r);
    ::SetHandleInformation(p.parent.get(), HANDLE_FLAG_INHERIT, 0);
    return p;
}

class SystemProcessRunner final : public ProcessRunner {
public:
    Result<ProcessOutput> run(const ProcessCommand& command) override {
        const std::string shown = command_line_text(command);
        auto start_failed = [&](const std::string& why) { return err("failed to start `" + shown + "`: " + why); };
        auto start_error = [&] { return start_failed(os_error_text(static_cast<int>(::GetLastError()))); };

        const std::string program = utf8_path(command.program);
        auto line = windows_command_line(program, command.args);
        if (!line) return start_failed(line.error().message);
        std::wstring wline = to_utf16(*line);
        std::wstring wprogram = command.program.wstring();

        auto in = make_pipe(true);
        if (!in) return start_failed(in.error().message);
        auto out = make_pipe(false);
        if (!out) return start_failed(out.error().message);
        auto errp = make_pipe(false);
        if (!errp) return start_failed(errp.error().message);

        // Only the three pipe ends go to the child: another program started
        // at the same time must not inherit them and hold our pipes open.
        HANDLE inherit[3] = {in->child.get(), out->child.get(), errp->child.get()};
        SIZE_T attr_size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
        std::vector<unsigned char> attr_buf(attr_size);
        auto attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
        if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) return start_error();
        struct AttrGuard {
            LPPROC_THREAD_ATTRIBUTE_LIST a;
            ~AttrGuard() { ::DeleteProcThreadAttributeList(a); }
        } attr_guard{attrs};
        if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit, nullptr,
                                         nullptr))
            return start_error();

        STARTUPINFOEXW si{};
        si.StartupInfo.cb = sizeof si;
        si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        si.StartupInfo.hStdInput = in->child.get();
        si.StartupInfo.hStdOutput = out->child.get();
        si.StartupInfo.hStdError = errp->child.get();
        si.lpAttributeList = attrs;

        PROCESS_INFORMATION pi{};
        if (!::CreateProcessW(wprogram.c_str(), wline.data(), nullptr, nullptr, TRUE,
                              CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &si.StartupInfo, &pi))
            return start_error();
        Handle process(pi.hProcess), thread(pi.hThread);
        in->child.reset();
        out->child.reset();
        errp->child.reset();

        auto stdout_pump = Pump::reader(std::move(out->parent));
        auto stderr_pump = Pump::reader(std::move(errp->parent));
        auto stdin_pump = Pump::writer(std::move(in->parent), command.stdin_text.value_or(std::string()));

        const auto ms = command.timeout.count();
        const DWORD wait = ms <= 0 ? 0 : ms >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms);
        if (::WaitForSingleObject(process.get(), wait) != WAIT_OBJECT_0) {
            ::TerminateProcess(process.get(), 1);
            ::WaitForSingleObject(process.get(), 5000);
            stdin_pump->finish_within(0);
            stdout_pump->finish_within(0);
            stderr_pump->finish_within(0);
            return err("`" + shown + "` timed out after " + std::to_string(ms) + " ms");
        }
        ProcessOutput result;
        DWORD code = 0;
        ::GetExitCodeProcess(process.get(), &code);
        result.exit_code = code;
        // Output still in the pipes is read; a descendant that keeps them
        // open is not waited for.
        stdin_pump->finish_within(0);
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
    if (n == 0 || n > MAX_PATH) return err("system directory unknown: " + os_error_text(static_cast<int>(::GetLastError())));
    std::filesystem::path candidate = std::filesystem::path(std::wstring(dir, n)) / (to_utf16(name) + L".exe");
    DWORD attrs = ::GetFileAttributesW(candidate.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY))
        return err("system program `" + std::string(name) + "` not found in " + utf8_path(candidate.parent_path()));
    return candidate;
}

}  // namespace qirv::platform
