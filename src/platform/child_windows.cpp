/*
 * Runs a program inside a job object, with its output, errors and optionally its input going
 * through named pipes. start_child keeps a fixed order: check the command, build its line, open
 * the handles, make the job, create the process suspended, put it in the job and then let it run.
 * WindowsChild owns the job, so killing or dropping it ends the program together with what it
 * started, and wait() does the same once the program has ended. Pipes and private directories
 * share private_descriptor for their access lists.
 */
#include "platform/child.h"
#include "platform/child_streams.h"

#include "platform/io_error.h"
#include "platform/process_quote.h"
#include "platform/standard_handles_windows.h"
#include "platform/utf16.h"
#include "platform/win32.h"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/windows/object_handle.hpp>
#include <asio/windows/stream_handle.hpp>
#include <asio/write.hpp>

#include <windows.h>
#include <bcrypt.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <cwctype>
#include <system_error>

namespace qirv::platform {
namespace {

// A pipe whose writer has gone shows up as one of these codes. StreamOutput then returns a read of
// zero bytes instead of an error.
bool end_of_stream(const std::error_code& ec) {
    return ec == asio::error::eof || ec.value() == ERROR_BROKEN_PIPE || ec.value() == ERROR_PIPE_NOT_CONNECTED;
}
using PipeOutput = detail::StreamOutput<asio::windows::stream_handle, end_of_stream>;

// asio's object handle takes no per-operation cancellation: a wait that
// loses a select would hold it up until the program ends.
template <class Token>
auto wait_cancellable(asio::windows::object_handle& handle, Token&& token) {
    // The handle is captured by reference and has to outlive the wait.
    auto init = [&handle](auto handler) {
        // Fetched before the handler is moved into the wait below.
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected())
            slot.assign([h = &handle](asio::cancellation_type) {
                std::error_code ignored;
                // Makes the pending wait complete with operation_aborted, which
                // WindowsChild::wait() turns into an exception.
                h->cancel(ignored);
            });
        handle.async_wait([handler = std::move(handler), slot](std::error_code ec) mutable {
            // Cleared before the handler runs: the slot's callback holds a raw pointer to the
            // handle, and a later cancellation must not reach it.
            if (slot.is_connected()) slot.clear();
            std::move(handler)(ec);
        });
    };
    return asio::async_initiate<Token, void(std::error_code)>(std::move(init), token);
}

// A security descriptor whose list grants this user, SYSTEM and
// administrators only, nothing inherited; `inherit` is the ACE flags ("OICI"
// for a folder whose contents take it on).
using PrivateSd = UniqueHandle<PSECURITY_DESCRIPTOR, &::LocalFree>;

// Builds the list as SDDL text from the SID in this process's token and lets Windows parse it. The
// caller has to keep the result alive while a SECURITY_ATTRIBUTES points into it.
Result<PrivateSd> private_descriptor(const wchar_t* inherit) {
    UniqueHandle<HANDLE> token;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.out())) return last_os_error();
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    // The call above is there only to learn the size. If it gave none, one byte keeps the buffer
    // non-empty and the next call reports the error.
    std::vector<unsigned char> buf(size ? size : 1);
    if (!::GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) return last_os_error();
    LPWSTR sid_text = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sid_text))
        return last_os_error();
    // With "OICI" the first entry reads (A;OICI;FA;;;SY), with an empty text (A;;FA;;;SY). The P
    // in D:P keeps out entries inherited from a parent.
    const std::wstring ace = std::wstring(L";") + inherit + L";FA;;;";
    const std::wstring sddl = L"D:P(A" + ace + L"SY)(A" + ace + L"BA)(A" + ace + sid_text + L")";
    ::LocalFree(sid_text);
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
        return last_os_error();
    return PrivateSd(sd);
}

// An overlapped pipe whose server end stays here (for the runtime's
// completion port) and whose client end the child inherits.
struct ChildPipe {
    UniqueHandle<HANDLE> ours, theirs;
};

// Makes one one-way pipe. child_reads sets the direction: true for the child's input, where our
// end writes, false for its output and errors.
Result<ChildPipe> make_child_pipe(bool child_reads) {
    // Shared by the whole process, so two pipes made within the same clock tick still get
    // different names.
    static std::atomic<unsigned> counter{0};
    const std::wstring name = L"\\\\.\\pipe\\qirv-child-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                              std::to_wstring(counter++) + L"-" + std::to_wstring(::GetTickCount64());
    const DWORD ours_access = child_reads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND;
    // Only this user may open the other end: standard input carries a password.
    auto sd = private_descriptor(L"");
    if (!sd) return std::move(sd).error();
    SECURITY_ATTRIBUTES own{sizeof own, sd->get(), FALSE};
    ChildPipe p;
    // FILE_FLAG_FIRST_PIPE_INSTANCE makes this fail if the name is already taken, rather than join
    // a pipe somebody else made. The limit of one instance leaves room for a single client, which
    // is the open below.
    p.ours.reset(::CreateNamedPipeW(name.c_str(), ours_access | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                    PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536, 65536, 0, &own));
    if (!p.ours) return last_os_error();
    // Only the child's end is inheritable; a copy of our end in the child would hold the pipe
    // open.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    // Opened without the overlapped flag, as programs expect to read and write their standard
    // handles synchronously.
    p.theirs.reset(::CreateFileW(name.c_str(), child_reads ? GENERIC_READ : GENERIC_WRITE, 0, &inherit, OPEN_EXISTING,
                                 0, nullptr));
    if (!p.theirs) return last_os_error();
    return p;
}

class WindowsChild final : public Child {
public:
    // Takes ownership of the three raw pipe handles; in is null when the child reads from NUL.
    WindowsChild(asio::any_io_executor ex, UniqueHandle<HANDLE> job, UniqueHandle<HANDLE> process, DWORD pid, HANDLE in,
                 HANDLE out, HANDLE errh)
        : job_(std::move(job)), process_(std::move(process)), pid_(pid), waiter_(ex), in_(ex), out_(ex), err_(ex) {
        HANDLE dup = nullptr;
        // waiter_ closes the handle it is given, while process_ is still needed for the exit code,
        // so it gets a duplicate with just the right to wait. If that fails, waiter_ stays closed
        // and wait() reports it for a program still running.
        if (::DuplicateHandle(::GetCurrentProcess(), process_.get(), ::GetCurrentProcess(), &dup, SYNCHRONIZE, FALSE,
                              0))
            waiter_.assign(dup);
        if (in) in_.assign(in);
        out_.assign(out);
        err_.assign(errh);
    }
    // Closing the job ends whatever of it still runs (kill on close).
    ~WindowsChild() override = default;

    std::uint32_t pid() const override { return pid_; }
    std::unique_ptr<ChildOutput> take_stdout() override { return take(out_); }
    std::unique_ptr<ChildOutput> take_stderr() override { return take(err_); }

    asio::awaitable<Result<void>> write_stdin_and_close(std::string bytes) override {
        return detail::write_and_close(in_, std::move(bytes));
    }

    // No gentler way is tried here: the whole job ends at once with exit code 1.
    void request_stop() override { kill(); }
    void kill() override { ::TerminateJobObject(job_.get(), 1); }

    // The first call to see the end stores the result and sets done_; later calls return the
    // stored one. A cancelled or failed wait leaves done_ false, so it can be tried again.
    asio::awaitable<Result<std::uint32_t>> wait() override {
        if (!done_) {
            // A zero timeout only asks whether the program has already ended, in which case no
            // asynchronous wait is needed.
            if (::WaitForSingleObject(process_.get(), 0) != WAIT_OBJECT_0) {
                if (!waiter_.is_open()) co_return err("cannot wait for the program");
                std::error_code ec;
                co_await wait_cancellable(waiter_, asio::redirect_error(asio::use_awaitable, ec));
                if (ec == asio::error::operation_aborted) throw std::system_error(ec);
                if (ec) co_return err(io_error_text(ec));
            }
            DWORD code = 0;
            if (!::GetExitCodeProcess(process_.get(), &code)) {
                result_ = last_os_error();
            } else {
                result_ = static_cast<std::uint32_t>(code);
            }
            // What it started goes with it.
            ::TerminateJobObject(job_.get(), 1);
            done_ = true;
        }
        co_return result_;
    }

private:
    static std::unique_ptr<ChildOutput> take(asio::windows::stream_handle& s) {
        // Moving the handle out closes the member, so a second take returns null.
        if (!s.is_open()) return nullptr;
        return std::make_unique<PipeOutput>(std::move(s));
    }

    UniqueHandle<HANDLE> job_, process_;
    DWORD pid_;
    asio::windows::object_handle waiter_;
    asio::windows::stream_handle in_, out_, err_;
    bool done_ = false;
    Result<std::uint32_t> result_ = err("not ended");
};

// Compares one UTF-16 unit at a time in upper case, so Path and PATH are the same name.
bool same_name(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::towupper(a[i]) != std::towupper(b[i])) return false;
    return true;
}

// The inherited environment (unless it is not wanted) with the additions
// replacing what they name (names compare without letter case, as Windows
// does), sorted by name as CreateProcess asks.
std::wstring environment_block(const ChildCommand& command) {
    std::vector<std::pair<std::wstring, std::wstring>> extra;
    for (const auto& [k, v] : command.env) {
        std::wstring name = to_utf16(k), value = to_utf16(v);
        bool replaced = false;
        // When a name comes twice, the first spelling stays and the last value wins: Path=a, then
        // PATH=b, gives Path=b.
        for (auto& x : extra)
            if (same_name(x.first, name)) {
                x.second = value;
                replaced = true;
            }
        if (!replaced) extra.emplace_back(std::move(name), std::move(value));
    }
    std::vector<std::wstring> entries;
    if (wchar_t* env = command.inherit_env ? ::GetEnvironmentStringsW() : nullptr) {
        // The block is a run of NUL-ended strings, closed by an empty one.
        for (const wchar_t* e = env; *e; e += std::wcslen(e) + 1) {
            std::wstring_view entry(e);
            // "=C:=C:\dir" entries keep their leading '='.
            const auto eq = entry.find(L'=', 1);
            // In "=C:=C:\dir" the search from index 1 finds the second '=' at index 3, so the name
            // is "=C:". An entry without a further '=' counts as a name as a whole.
            const auto name = entry.substr(0, eq);
            bool replaced = false;
            for (const auto& x : extra) replaced = replaced || same_name(x.first, name);
            if (!replaced) entries.emplace_back(entry);
        }
        ::FreeEnvironmentStringsW(env);
    }
    for (const auto& [k, v] : extra) entries.push_back(k + L"=" + v);
    auto upper_name = [](const std::wstring& entry) {
        std::wstring name = entry.substr(0, entry.find(L'=', 1));
        for (auto& c : name) c = static_cast<wchar_t>(std::towupper(c));
        return name;
    };
    // Only names are compared, in upper case; entries with equal names keep their order.
    std::stable_sort(entries.begin(), entries.end(),
                     [&](const std::wstring& a, const std::wstring& b) { return upper_name(a) < upper_name(b); });
    std::wstring block;
    // A=1 and B=2 become A=1, NUL, B=2, NUL, and the push after the loop adds the NUL that ends
    // the block.
    for (const auto& e : entries) block.append(e).push_back(L'\0');
    // An empty block still needs its two NULs.
    if (entries.empty()) block.push_back(L'\0');
    block.push_back(L'\0');
    return block;
}

// An absolute program, and additions that are an environment's names and
// values.
Result<void> check_command(const ChildCommand& command) {
    if (!command.program.is_absolute()) {
        // Goes through UTF-8 so the message can hold characters the system's code page lacks.
        auto u8 = command.program.u8string();
        return err("program path is not absolute: " + std::string(u8.begin(), u8.end()));
    }
    // An '=' in a name would move the split between name and value, and a NUL would end the entry
    // early and start another.
    for (const auto& [k, v] : command.env)
        if (k.empty() || k.find('=') != std::string::npos || k.find('\0') != std::string::npos ||
            v.find('\0') != std::string::npos)
            return err("not an environment variable: " + k);
    return ok();
}

Result<std::wstring> command_line(const ChildCommand& command) {
    auto u8 = command.program.u8string();
    auto line = windows_command_line(std::string(u8.begin(), u8.end()), command.args);
    if (!line) return std::move(line).error();
    return to_utf16(*line);
}

// The child's standard handles: input from a pipe of ours when asked for,
// else from NUL; output and errors to pipes of ours.
struct ChildStdio {
    // Engaged only when the caller asked for a pipe; otherwise null_in holds the handle the child
    // reads from.
    std::optional<ChildPipe> in;
    UniqueHandle<HANDLE> null_in;
    ChildPipe out, errors;

    HANDLE child_in() const { return in ? in->theirs.get() : null_in.get(); }
};

Result<ChildStdio> child_stdio(bool stdin_pipe) {
    ChildStdio io;
    if (stdin_pipe) {
        QIRV_TRY(io.in, make_child_pipe(true));
    } else {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        // Reading from NUL reports the end at once, so a program that reads its input does not
        // hang.
        io.null_in.reset(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                       OPEN_EXISTING, 0, nullptr));
        if (!io.null_in) return last_os_error();
    }
    QIRV_TRY(io.out, make_child_pipe(false));
    QIRV_TRY(io.errors, make_child_pipe(false));
    return io;
}

// A job that ends whatever of it still runs when it is closed.
Result<UniqueHandle<HANDLE>> kill_on_close_job() {
    UniqueHandle<HANDLE> job(::CreateJobObjectW(nullptr, nullptr));
    if (!job) return last_os_error();
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    // The job ends when its last handle closes, so this also covers our process ending without
    // running destructors.
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
        return last_os_error();
    return job;
}

// The thread handle is needed just for ResumeThread; both close by themselves if a later step
// fails.
struct SuspendedProcess {
    UniqueHandle<HANDLE> process, thread;
    DWORD pid = 0;
};

// Suspended until it is in the job, so nothing it starts escapes.
Result<SuspendedProcess> create_suspended(const ChildCommand& command, std::wstring& line, const ChildStdio& io) {
    detail::StandardHandlesOnly startup;
    QIRV_TRY_VOID(startup.set(io.child_in(), io.out.theirs.get(), io.errors.theirs.get()));
    std::wstring env = environment_block(command);
    const std::wstring wprogram = command.program.wstring();
    const std::wstring wdir = command.working_dir.wstring();
    PROCESS_INFORMATION pi{};
    // CreateProcessW may write into the command line, so line has to be a modifiable buffer.
    // CREATE_UNICODE_ENVIRONMENT goes with the wide block from environment_block, and an empty
    // working_dir becomes null, which means our current directory.
    if (!::CreateProcessW(wprogram.c_str(), line.data(), nullptr, nullptr, TRUE,
                          CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT,
                          env.data(), wdir.empty() ? nullptr : wdir.c_str(), startup.info(), &pi))
        return last_os_error();
    return SuspendedProcess{UniqueHandle<HANDLE>(pi.hProcess), UniqueHandle<HANDLE>(pi.hThread), pi.dwProcessId};
}

// A process the job does not take is ended, never let run outside it.
Result<void> run_in_job(const UniqueHandle<HANDLE>& job, const SuspendedProcess& p) {
    if (!::AssignProcessToJobObject(job.get(), p.process.get())) {
        // Taken before TerminateProcess, which may replace the last error.
        auto e = last_os_error();
        ::TerminateProcess(p.process.get(), 1);
        return e;
    }
    ::ResumeThread(p.thread.get());
    return ok();
}

}  // namespace

Result<std::unique_ptr<Child>> start_child(asio::any_io_executor ex, const ChildCommand& command) {
    QIRV_TRY_VOID(check_command(command));
    QIRV_TRY(auto line, command_line(command));
    QIRV_TRY(auto io, child_stdio(command.stdin_pipe));
    QIRV_TRY(auto job, kill_on_close_job());
    QIRV_TRY(auto started, create_suspended(command, line, io));
    QIRV_TRY_VOID(run_in_job(job, started));
    // release() passes our pipe ends to WindowsChild. The child's ends stay in io and close when
    // this function returns; while a copy was open here, reading the output would not reach its
    // end.
    HANDLE ours_in = io.in ? io.in->ours.release() : nullptr;
    return std::unique_ptr<Child>(std::make_unique<WindowsChild>(ex, std::move(job), std::move(started.process),
                                                                 started.pid, ours_in, io.out.ours.release(),
                                                                 io.errors.ours.release()));
}

// The access list is given at creation, so the directory never exists with a wider one. A name
// already in use is an error.
Result<void> create_private_dir(const std::filesystem::path& dir) {
    auto sd = private_descriptor(L"OICI");
    if (!sd) return std::move(sd).error();
    SECURITY_ATTRIBUTES sa{sizeof sa, sd->get(), FALSE};
    if (!::CreateDirectoryW(dir.c_str(), &sa)) return last_os_error();
    return ok();
}

Result<std::filesystem::path> create_unique_private_dir(const std::filesystem::path& parent, std::string_view stem) {
    static constexpr char LETTERS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    auto sd = private_descriptor(L"OICI");
    if (!sd) return std::move(sd).error();
    SECURITY_ATTRIBUTES sa{sizeof sa, sd->get(), FALSE};
    // A taken name is only ever chance: nobody can know the next one.
    for (int tries = 0;; ++tries) {
        unsigned char random[12];
        const NTSTATUS status = ::BCryptGenRandom(nullptr, random, sizeof random, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        // An NTSTATUS below zero is a failure and carries its own code, so GetLastError is not
        // asked.
        if (status < 0) return err("no random name (status " + std::to_string(status) + ")");
        std::string name(stem);
        // Each byte picks one of 62 characters; sizeof counts the closing NUL, hence the - 1. A
        // byte of 200 gives 200 % 62 = 14, the letter O.
        for (unsigned char r : random) name += LETTERS[r % (sizeof LETTERS - 1)];
        const auto dir = parent / std::filesystem::path(std::u8string(name.begin(), name.end()));
        if (::CreateDirectoryW(dir.c_str(), &sa)) return dir;
        // Only a taken name is tried again, for nine attempts in all (tries 0 to 8).
        if (::GetLastError() != ERROR_ALREADY_EXISTS || tries >= 8) return last_os_error();
    }
}

// Sets no access list of its own: the file takes the inheritable entries of its folder, which the
// "OICI" entries of a private directory supply. CREATE_NEW refuses an existing name, and a share
// mode of 0 keeps others from opening the file while it is written.
Result<void> write_private_file(const std::filesystem::path& path, std::string_view bytes) {
    UniqueHandle<HANDLE> f(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!f) return last_os_error();
    std::string_view left = bytes;
    while (!left.empty()) {
        DWORD n = 0;
        // WriteFile counts in a DWORD, so at most 1 MiB goes per call: 3,000,000 bytes go as
        // 1,048,576 twice and then 902,848.
        if (!::WriteFile(f.get(), left.data(), static_cast<DWORD>(std::min<std::size_t>(left.size(), 1 << 20)), &n,
                         nullptr))
            return last_os_error();
        left.remove_prefix(n);
    }
    return ok();
}

}  // namespace qirv::platform
