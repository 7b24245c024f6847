/*
 * Keeps secrets as generic credentials in the Windows credential manager. Each operation first
 * builds a target name from account and service and refuses the call if that fails. Text is UTF-8
 * on the caller's side and UTF-16 in the store, and both directions reject malformed input instead
 * of replacing characters, so a secret comes back exactly as it was written or not at all. The
 * store object has no state of its own, and the buffers it converts secrets through are wiped
 * after use.
 */
#include "store/credentials.h"

#include "platform/win32.h"
#include "store/store_crypto.h"

#include <windows.h>
#include <wincred.h>

#include <string>

namespace qirv::store {
namespace {

// Generic credentials are addressed by one target name: "account.service".
std::wstring widen(std::string_view text, bool* valid = nullptr) {
    // Set before the empty check, so empty text counts as valid; an empty secret can be stored and
    // read back.
    if (valid) *valid = true;
    if (text.empty()) return {};
    // MB_ERR_INVALID_CHARS makes bad UTF-8 fail; without it a changed secret would be stored
    // unnoticed.
    int size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                     nullptr, 0);
    if (size <= 0) {
        if (valid) *valid = false;
        return {};
    }
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

// None when the code units are not well-formed UTF-16 (lone surrogates).
std::optional<std::string> narrow_strict(const wchar_t* text, std::size_t length) {
    // The API returns 0 for a zero length, which would look like the failure tested below.
    if (length == 0) return std::string();
    int size = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, static_cast<int>(length), nullptr, 0,
                                     nullptr, nullptr);
    if (size <= 0) return std::nullopt;
    std::string out(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, static_cast<int>(length), out.data(), size, nullptr,
                          nullptr);
    return out;
}

// Account "key" and service "app" give "key.app". An empty part, invalid UTF-8 or a name over the
// system limit gives none.
std::optional<std::wstring> target_name(std::string_view service, std::string_view account) {
    if (service.empty() || account.empty()) return std::nullopt;
    bool valid = false;
    std::wstring target = widen(std::string(account) + "." + std::string(service), &valid);
    if (!valid || target.size() > CRED_MAX_GENERIC_TARGET_NAME_LENGTH) return std::nullopt;
    return target;
}

class WindowsCredentialStore final : public CredentialStore {
public:
    CredentialRead read(std::string_view service, std::string_view account) override {
        auto target = target_name(service, account);
        if (!target) return {CredentialRead::Outcome::unavailable, {}, "invalid service or account"};
        PCREDENTIALW credential = nullptr;
        if (!::CredReadW(target->c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
            // A missing entry is kept apart from a store that cannot be used, so the caller can
            // tell the two cases apart.
            if (::GetLastError() == ERROR_NOT_FOUND) return {CredentialRead::Outcome::not_found, {}, {}};
            return {CredentialRead::Outcome::unavailable, {}, platform::last_os_error().message};
        }
        // The secret is UTF-16LE text without a terminating zero.
        CredentialRead result{CredentialRead::Outcome::unavailable, {}, "secret is not valid UTF-16"};
        const DWORD size = credential->CredentialBlobSize;
        // The size is in bytes: 6 bytes are 3 code units, while an odd size cannot be UTF-16 and
        // keeps the error prepared above.
        if (size % 2 == 0) {
            std::wstring units(size / 2, L'\0');
            if (size) std::memcpy(units.data(), credential->CredentialBlob, size);
            if (auto text = narrow_strict(units.data(), units.size()))
                result = {CredentialRead::Outcome::found, std::move(*text), {}};
            wipe(units.data(), units.size() * sizeof(wchar_t));
        }
        // CredFree only releases the buffer, so the secret in it is overwritten first.
        if (size) wipe(credential->CredentialBlob, size);
        ::CredFree(credential);
        return result;
    }

    Result<void> write(std::string_view service, std::string_view account, std::string_view secret) override {
        auto target = target_name(service, account);
        if (!target) return err("invalid service or account");
        bool valid = false;
        std::wstring blob = widen(secret, &valid);
        if (!valid) return err("secret is not valid UTF-8");
        // Needs no check of its own, as target_name has already rejected an account that is not
        // valid UTF-8.
        std::wstring user = widen(account);
        std::wstring comment = L"Key of the encrypted local store";

        CREDENTIALW credential{};
        // The type is part of the entry's identity, so read and remove must use the same one.
        credential.Type = CRED_TYPE_GENERIC;
        credential.TargetName = target->data();
        credential.Comment = comment.data();
        // Counts bytes without a terminator, so "abc" is stored as 6 bytes, the form read expects.
        credential.CredentialBlobSize = static_cast<DWORD>(blob.size() * sizeof(wchar_t));
        credential.CredentialBlob = reinterpret_cast<LPBYTE>(blob.data());
        // The entry outlasts the logon session and can follow a roaming profile to the user's
        // other machines.
        credential.Persist = CRED_PERSIST_ENTERPRISE;
        credential.UserName = user.data();
        const bool written = ::CredWriteW(&credential, 0);
        // Fetched before the wipe, since later calls could overwrite the thread's last error.
        const std::string error = written ? std::string() : platform::last_os_error().message;
        wipe(blob.data(), blob.size() * sizeof(wchar_t));
        if (!written) return err(error);
        return ok();
    }

    Result<void> remove(std::string_view service, std::string_view account) override {
        auto target = target_name(service, account);
        if (!target) return err("invalid service or account");
        // Windows reports a missing entry as a failure too, which gives the result the interface
        // promises.
        if (!::CredDeleteW(target->c_str(), CRED_TYPE_GENERIC, 0)) return platform::last_os_error();
        return ok();
    }
};

}  // namespace

std::shared_ptr<CredentialStore> system_credential_store() { return std::make_shared<WindowsCredentialStore>(); }

}  // namespace qirv::store
