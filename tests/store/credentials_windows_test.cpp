// The Windows credential manager as the master key's home. A service name of
// the tests' own keeps a real installation's key out of harm's way.

#include "store/credentials.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <wincred.h>

#include <cstring>
#include <string>

namespace qirv::store {
namespace {

// The credential's target name is the account, a dot and the service, which gives the
// "master_key.com.qirv.app.test" used for the raw calls below.
constexpr std::string_view SERVICE = "com.qirv.app.test";
constexpr std::string_view ACCOUNT = "master_key";

// Removes the entry before and after each test, so that one left by an aborted run cannot change
// the outcome. The results are ignored because removing an absent entry is an error.
class CredentialsWindows : public ::testing::Test {
protected:
    CredentialsWindows() : store(system_credential_store()) { (void)store->remove(SERVICE, ACCOUNT); }
    ~CredentialsWindows() override { (void)store->remove(SERVICE, ACCOUNT); }

    // Writes a raw blob under the tests' target, bypassing the store's encoding.
    static void write_raw_blob(const void* data, DWORD size) {
        std::wstring target = L"master_key.com.qirv.app.test";
        CREDENTIALW c{};
        c.Type = CRED_TYPE_GENERIC;
        c.TargetName = target.data();
        // The size is in bytes, not in UTF-16 units, which lets a test write half a unit.
        c.CredentialBlobSize = size;
        c.CredentialBlob = static_cast<LPBYTE>(const_cast<void*>(data));
        c.Persist = CRED_PERSIST_ENTERPRISE;
        ASSERT_TRUE(::CredWriteW(&c, 0)) << ::GetLastError();
    }

    std::shared_ptr<CredentialStore> store;
};

TEST_F(CredentialsWindows, RoundTripAsUtf16GenericCredential) {
    EXPECT_EQ(store->read(SERVICE, ACCOUNT).outcome, CredentialRead::Outcome::not_found);

    const std::string secret = "q88iJwOTiPo63dWmSUmIg02gJuZKqCy03aNtPJtZf94=";
    ASSERT_TRUE(store->write(SERVICE, ACCOUNT, secret).has_value());
    CredentialRead read = store->read(SERVICE, ACCOUNT);
    ASSERT_EQ(read.outcome, CredentialRead::Outcome::found) << read.detail;
    EXPECT_EQ(read.secret, secret);

    // The entry as other tools see it.
    PCREDENTIALW raw = nullptr;
    ASSERT_TRUE(::CredReadW(L"master_key.com.qirv.app.test", CRED_TYPE_GENERIC, 0, &raw));
    // The 44 characters of the secret take two bytes each: 44 * 2 = 88, so no terminator is
    // stored.
    EXPECT_EQ(raw->CredentialBlobSize, 88u);
    EXPECT_EQ(std::wstring(raw->UserName), L"master_key");
    EXPECT_EQ(raw->Persist, static_cast<DWORD>(CRED_PERSIST_ENTERPRISE));
    EXPECT_EQ(raw->Flags, 0u);
    EXPECT_EQ(raw->AttributeCount, 0u);
    // Compares the first 12 characters, 24 bytes, with a wide literal to show that the blob is
    // UTF-16.
    EXPECT_EQ(0, std::memcmp(raw->CredentialBlob, L"q83vEjRWeJq8", 24));
    ::CredFree(raw);

    // A shorter secret must replace the longer one whole, with nothing of the old text left at its
    // end.
    ASSERT_TRUE(store->write(SERVICE, ACCOUNT, "other").has_value());
    EXPECT_EQ(store->read(SERVICE, ACCOUNT).secret, "other");

    ASSERT_TRUE(store->remove(SERVICE, ACCOUNT).has_value());
    EXPECT_EQ(store->read(SERVICE, ACCOUNT).outcome, CredentialRead::Outcome::not_found);
    // Removing an absent entry is reported as an error carrying the Windows code, not passed over
    // as success.
    auto again = store->remove(SERVICE, ACCOUNT);
    ASSERT_FALSE(again.has_value());
    EXPECT_NE(again.error().message.find("(os error 1168)"), std::string::npos) << again.error().message;
}

TEST_F(CredentialsWindows, SecretThatIsNoUtf16IsUnavailable) {
    // Three bytes cannot be split into two-byte units.
    const char odd[] = {'a', 0, 'b'};
    write_raw_blob(odd, 3);
    EXPECT_EQ(store->read(SERVICE, ACCOUNT).outcome, CredentialRead::Outcome::unavailable);

    // The length is even here, but 0xD800 opens a surrogate pair that L'b' does not complete.
    const wchar_t lone_surrogate[] = {L'a', static_cast<wchar_t>(0xD800), L'b'};
    write_raw_blob(lone_surrogate, sizeof lone_surrogate);
    EXPECT_EQ(store->read(SERVICE, ACCOUNT).outcome, CredentialRead::Outcome::unavailable);

    // An empty blob is a valid empty secret, so it must read as found and not as absent.
    write_raw_blob(nullptr, 0);
    CredentialRead empty = store->read(SERVICE, ACCOUNT);
    EXPECT_EQ(empty.outcome, CredentialRead::Outcome::found);
    EXPECT_EQ(empty.secret, "");
}

TEST_F(CredentialsWindows, EntryThatCannotBeNamedIsUnavailable) {
    EXPECT_EQ(store->read("", ACCOUNT).outcome, CredentialRead::Outcome::unavailable);
    EXPECT_FALSE(store->write(SERVICE, "", "x").has_value());
}

}  // namespace
}  // namespace qirv::store
