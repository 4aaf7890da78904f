/*
 * Pins what callers can rely on in the exception classes: text, numeric code, the base classes
 * that catch them and the recorded throw site. A table covers the types with fixed texts, and
 * separate tests cover those that build a message from an argument. LUMO_THROW fills in line and
 * file, so objects merely constructed have neither. The later tests check that copies carry
 * everything along and own their message, since a copy may outlive the object it was made from.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "velmor/lumo/AnsiString.h"
#include "velmor/lumo/String.h"
#include "velmor/lumo/exception/AccessDenied.h"
#include "velmor/lumo/exception/BadAllocation.h"
#include "velmor/lumo/exception/Exception.h"
#include "velmor/lumo/exception/InvalidArgument.h"
#include "velmor/lumo/exception/InvalidLocale.h"
#include "velmor/lumo/exception/NonexistentException.h"
#include "velmor/lumo/exception/NotImplemented.h"
#include "velmor/lumo/exception/OutOfRange.h"
#include "velmor/lumo/exception/OutOfRange2.h"
#include "velmor/lumo/exception/Throw.h"
#include "velmor/lumo/osdep/OSException.h"
#include "velmor/lumo/osdep/WinError.h"

using namespace velmor::lumo;
using namespace velmor::lumo::exception;
using velmor::lumo::osdep::OSException;
using velmor::lumo::osdep::WinError;

namespace {

// Holds a factory and not an object, so that one table can cover different types through the
// common base pointer. The code is unsigned here to allow plain hex literals.
struct FixedException {
    const char* name;
    Exception* (*make)();
    const char* what;
    uint32_t errorCode;
};

// The caller owns the result and deletes it through the base pointer.
template <class T>
Exception* makeDefault() {
    return new T();
}

const FixedException kFixedExceptions[] = {
    {"Exception", &makeDefault<Exception>, "unspecified exception", 0xFFFFFFFFu},
    {"InvalidArgument", &makeDefault<InvalidArgument>, "Invalid argument(s)", 0x8ABC700Fu},
    {"NonexistentException", &makeDefault<NonexistentException>, "The object does not exist", 0x8ABC700Au},
    {"NotImplemented", &makeDefault<NotImplemented>, "Not implemented", 0x80004001u},
    {"OutOfRange", &makeDefault<OutOfRange>, "Out of range", 0x8ABC7007u},
    {"InvalidLocale", &makeDefault<InvalidLocale>, "Invalid locale", 0x8ABC7024u},
    {"OSException", &makeDefault<OSException>, "Unknown error", 42u},
};

}  // namespace

TEST(Exceptions, FixedTextsAndCodes) {
    for (const FixedException& expected : kFixedExceptions) {
        SCOPED_TRACE(expected.name);
        Exception* made = expected.make();
        EXPECT_STREQ(expected.what, made->what());
        // GetErrorCode is signed, so the table value is cast first: 0xFFFFFFFF compares as -1.
        EXPECT_EQ(static_cast<int32_t>(expected.errorCode), made->GetErrorCode());
        // Nothing was thrown through LUMO_THROW, so the throw site is still empty.
        EXPECT_EQ(0u, made->line);
        EXPECT_EQ(nullptr, made->file);
        delete made;
    }
}

TEST(Exceptions, OSExceptionStartsWithCodeZero) {
    // The OS code is separate from the error code: a default OSException has OS code 0, while the
    // table above expects 42 from GetErrorCode.
    OSException e;
    EXPECT_EQ(0u, e.GetOSErrorCode());
}

TEST(Exceptions, AccessDeniedNamesThePathWithoutSeparator) {
    AccessDenied e(String(L"C:\\dumps\\app"));
    EXPECT_STREQ("Access denied: C:\\dumps\\app", e.what());
    EXPECT_EQ(static_cast<int32_t>(0x8ABC7019u), e.GetErrorCode());
}

TEST(Exceptions, AccessDeniedConvertsToTheAnsiCodePage) {
    // e-acute exists in every Western ANSI code page; the expected bytes are
    // what the system itself makes of it.
    const wchar_t path[] = L"C:\\caf\u00e9";
    AnsiString expected("Access denied: ");
    expected.append(AnsiString(path));
    // The braces are needed: with parentheses, "AccessDenied e(String(path));" would declare a
    // function taking a String named path.
    AccessDenied e{String(path)};
    EXPECT_STREQ(expected.text(), e.what());
}

TEST(Exceptions, OutOfRange2ReadsOutOfRangeAndItsText) {
    OutOfRange2 e(AnsiString("String offset out of range"));
    EXPECT_STREQ("Out of range: String offset out of range", e.what());
    // The same code as a plain OutOfRange; the subclass adds its text after the prefix but no code
    // of its own.
    EXPECT_EQ(static_cast<int32_t>(0x8ABC7007u), e.GetErrorCode());
}

TEST(Exceptions, HandlersCatchTheirSubclasses) {
    try {
        LUMO_THROW(OutOfRange2(AnsiString("x")));
    } catch (const OutOfRange& e) {
        // The handler names the base class but catches by reference, so the object is not sliced
        // and the subclass's text is still there.
        EXPECT_STREQ("Out of range: x", e.what());
    }
    try {
        LUMO_THROW(WinError(5));
    } catch (const OSException& e) {
        EXPECT_EQ(5u, e.GetOSErrorCode());
        // A system error code is wrapped as an HRESULT: 0x80070000 combined with 5 gives
        // 0x80070005.
        EXPECT_EQ(static_cast<int32_t>(0x80070005u), e.GetErrorCode());
    }
    try {
        LUMO_THROW(InvalidLocale());
    } catch (const Exception& e) {
        EXPECT_STREQ("Invalid locale", e.what());
    }
    try {
        LUMO_THROW(NotImplemented());
    } catch (const std::exception& e) {
        EXPECT_STREQ("Not implemented", e.what());
    }
}

TEST(Exceptions, ThrowRecordsTheThrowSite) {
    uint32_t expectedLine = 0;
    try {
        // Names the line of the throw just below. Keep the two lines adjacent, or the expected
        // number no longer matches.
        expectedLine = __LINE__ + 1;
        LUMO_THROW(InvalidArgument());
    } catch (const Exception& e) {
        EXPECT_EQ(expectedLine, e.line);
        ASSERT_NE(nullptr, e.file);
        // __FILE__ may include a path, depending on the build, so the name is searched for and not
        // compared as a whole.
        EXPECT_NE(nullptr, std::strstr(e.file, "ExceptionTests.cpp")) << e.file;
        return;
    }
    FAIL() << "nothing thrown";
}

TEST(Exceptions, LibraryThrowsRecordTheirSite) {
    try {
        // Offset 4 lies beyond the end of a text of length 3. The recorded file must be the
        // library's source, not this test.
        String(L"abc").substring(4);
    } catch (const OutOfRange2& e) {
        EXPECT_NE(0u, e.line);
        ASSERT_NE(nullptr, e.file);
        EXPECT_NE(nullptr, std::strstr(e.file, "String.cpp")) << e.file;
        return;
    }
    FAIL() << "nothing thrown";
}

// Copies keep the message, the throw site and the OS code.
template <class T>
void expectCopiesKeepEverything(const T& thrown) {
    // Needs an object thrown through LUMO_THROW; one that was merely constructed fails these two
    // checks.
    EXPECT_NE(0u, thrown.line);
    EXPECT_NE(nullptr, thrown.file);
    T copy(thrown);
    EXPECT_STREQ(thrown.what(), copy.what());
    EXPECT_EQ(thrown.line, copy.line);
    // Compares the pointers, not the texts: a copy takes over the file pointer as it is.
    EXPECT_EQ(thrown.file, copy.file);
    EXPECT_EQ(thrown.GetErrorCode(), copy.GetErrorCode());
    // The message is owned: a copy does not share the original's storage.
    EXPECT_NE(static_cast<const void*>(thrown.what()), static_cast<const void*>(copy.what()));
    // Despite the "=", this runs the copy constructor, here making a copy of a copy.
    T assigned = copy;
    EXPECT_STREQ(thrown.what(), assigned.what());
    EXPECT_EQ(thrown.line, assigned.line);
}

TEST(Exceptions, CopiesOfThrownExceptionsKeepTheThrowSite) {
    try {
        LUMO_THROW(WinError(2));
    } catch (const WinError& e) {
        expectCopiesKeepEverything(e);
        WinError copy(e);
        // The template uses just what all three types share, so the OS code is checked here.
        EXPECT_EQ(2u, copy.GetOSErrorCode());
    }
    try {
        LUMO_THROW(AccessDenied(String(L"C:\\x")));
    } catch (const AccessDenied& e) {
        expectCopiesKeepEverything(e);
        AccessDenied copy(e);
        // A copied message is allocated to fit, with no spare room taken over.
        EXPECT_EQ(copy.message.length(), copy.message.capacity());
    }
    try {
        LUMO_THROW(OutOfRange2(AnsiString("text")));
    } catch (const OutOfRange2& e) {
        expectCopiesKeepEverything(e);
    }
}

TEST(Exceptions, CopyOutlivesTheOriginal) {
    WinError* original = new WinError(2);
    // The object is never thrown, so the site is set by hand to give the copy something to keep.
    original->line = 77;
    original->file = __FILE__;
    // The text is saved in a string of its own, because the pointer from what() ends with the
    // original.
    std::string text = original->what();
    WinError copy(*original);
    // Deleted before the copy is read, so a copy that relied on the original's storage could not
    // pass reliably.
    delete original;
    EXPECT_EQ(text, copy.what());
    EXPECT_EQ(77u, copy.line);
    EXPECT_EQ(2u, copy.GetOSErrorCode());
}

TEST(Exceptions, OutOfMemoryIsABadAllocWithItsText) {
    try {
        // Thrown directly and caught as the standard type, so code that handles std::bad_alloc
        // also handles this one.
        throw BadAllocation();
    } catch (const std::bad_alloc& e) {
        EXPECT_STREQ("bad allocation", e.what());
        return;
    }
    FAIL() << "not caught as std::bad_alloc";
}
