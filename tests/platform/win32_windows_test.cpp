// The owner of Win32 handles and the text of the last Win32 failure, under
// wine in the cross build: real event objects and local memory, closed
// through counting close functions.

#include "platform/win32.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

namespace qirv::platform {
namespace {

// Globals, because the close functions are template arguments of the owner and have nowhere else
// to record a call. SetUp() clears them, so each count starts from zero in its own test.
int g_closed = 0;
HANDLE g_last_closed = nullptr;
int g_freed = 0;

BOOL WINAPI counting_close(HANDLE h) {
    ++g_closed;
    g_last_closed = h;
    // Really closes the handle, so the tests leak none; the count is taken first and goes up even
    // if the close fails.
    return ::CloseHandle(h);
}

HLOCAL WINAPI counting_free(HLOCAL memory) {
    ++g_freed;
    return ::LocalFree(memory);
}

using Counted = UniqueHandle<HANDLE, &counting_close>;
using CountedMemory = UniqueHandle<HLOCAL, &counting_free>;

HANDLE new_event() {
    HANDLE e = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_NE(e, nullptr) << ::GetLastError();
    return e;
}

class UniqueHandleTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_closed = g_freed = 0;
        g_last_closed = nullptr;
    }
};

// Three owners go out of scope at the brace, but the two moved-from ones hold null, so the count
// goes from 0 to exactly 1.
TEST_F(UniqueHandleTest, AMovedHandleIsClosedOnceByItsLastOwner) {
    const HANDLE event = new_event();
    {
        Counted first(event);
        Counted second(std::move(first));
        EXPECT_FALSE(first);
        EXPECT_EQ(first.get(), nullptr);
        Counted third;
        third = std::move(second);
        EXPECT_FALSE(second);
        ASSERT_TRUE(third);
        EXPECT_EQ(third.get(), event);
        EXPECT_EQ(g_closed, 0);
    }
    EXPECT_EQ(g_closed, 1);
    EXPECT_EQ(g_last_closed, event);
}

TEST_F(UniqueHandleTest, MovingOntoAnOwnerClosesWhatItHeld) {
    const HANDLE kept = new_event();
    const HANDLE replaced = new_event();
    {
        Counted target(replaced);
        Counted source(kept);
        // The old handle must be closed during the assignment itself: the count is 1 here, before
        // any destructor runs, and reaches 2 when target ends with the handle it took over.
        target = std::move(source);
        EXPECT_EQ(g_closed, 1);
        EXPECT_EQ(g_last_closed, replaced);
        EXPECT_EQ(target.get(), kept);
    }
    EXPECT_EQ(g_closed, 2);
    EXPECT_EQ(g_last_closed, kept);
}

TEST_F(UniqueHandleTest, NeitherNullNorTheInvalidValueIsClosed) {
    // Win32 calls report failure in two ways: CreateEventW returns null, CreateFileW returns
    // INVALID_HANDLE_VALUE. The owner has to treat both as empty, in reset() as well as in its
    // destructor.
    for (HANDLE none : {HANDLE(nullptr), INVALID_HANDLE_VALUE}) {
        {
            Counted held(none);
            EXPECT_FALSE(held);
            held.reset();
        }
        EXPECT_EQ(g_closed, 0);
    }
}

TEST_F(UniqueHandleTest, ReleaseHandsOverAndResetClosesTheOldOne) {
    const HANDLE first = new_event();
    const HANDLE second = new_event();
    Counted held(first);
    held.reset(second);
    EXPECT_EQ(g_closed, 1);
    EXPECT_EQ(g_last_closed, first);
    EXPECT_EQ(held.get(), second);
    // After release() the caller owns the handle: the later reset() leaves the count at 1, and the
    // test closes the handle itself.
    const HANDLE released = held.release();
    EXPECT_EQ(released, second);
    EXPECT_FALSE(held);
    held.reset();
    EXPECT_EQ(g_closed, 1);
    EXPECT_TRUE(::CloseHandle(released));
}

TEST_F(UniqueHandleTest, OutClosesWhatItHeldAndTakesWhatTheCallHandsBack) {
    const HANDLE event = new_event();
    {
        Counted held(new_event());
        // out() closes the first event before the call writes the duplicate in its place, hence a
        // count of 1 right after. The duplicate is a second handle to the same object with its own
        // value, so it and the original each need a close.
        ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), event, ::GetCurrentProcess(), held.out(), 0, FALSE,
                                      DUPLICATE_SAME_ACCESS))
            << ::GetLastError();
        EXPECT_EQ(g_closed, 1);
        ASSERT_TRUE(held);
        EXPECT_NE(held.get(), event);
    }
    EXPECT_EQ(g_closed, 2);
    EXPECT_NE(g_last_closed, event);
    EXPECT_TRUE(::CloseHandle(event));
}

// The close function belongs to the owner's type, so memory goes to LocalFree and never to
// CloseHandle; the move in between must still give a single free.
TEST_F(UniqueHandleTest, AnotherKindIsReleasedByItsOwnFunction) {
    {
        CountedMemory memory(::LocalAlloc(LMEM_FIXED, 16));
        ASSERT_TRUE(memory);
        CountedMemory moved(std::move(memory));
    }
    EXPECT_EQ(g_freed, 1);
    EXPECT_EQ(g_closed, 0);
}

TEST(LastOsError, ReadsTheLastFailureInTheOsWords) {
    const HANDLE missing = ::CreateFileW(L"C:\\qirv-no-such-folder\\absent", GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                         FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_EQ(missing, INVALID_HANDLE_VALUE);
    // Kept in a local because later calls may change the thread's last-error value, while the
    // expected text and tail below still need this number.
    const DWORD code = ::GetLastError();
    ::SetLastError(code);
    const Error e = last_os_error();
    EXPECT_EQ(e.message, os_error_text(static_cast<int>(code)));
    const std::string tail = " (os error " + std::to_string(code) + ")";
    // Strictly longer, so some system text must stand before the tail; it also keeps the
    // subtraction in the next line from wrapping below zero.
    ASSERT_GT(e.message.size(), tail.size());
    EXPECT_EQ(e.message.substr(e.message.size() - tail.size()), tail);

    ::SetLastError(ERROR_ACCESS_DENIED);
    // A second, different code shows that the text follows the current last error and is not kept
    // from the first call.
    EXPECT_EQ(last_os_error().message, os_error_text(ERROR_ACCESS_DENIED));
}

}  // namespace
}  // namespace qirv::platform
