// In-process tests of the exports: a fresh dump directory, and no handler,
// no restore callback and the process's own entry points left behind.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "interface/ExceptionHandlerWrapper.h"
#include "interface/InterfaceState.h"
#include "tests/support/TemporaryDirectory.h"
#include "zefrInterface.h"

namespace zefr_test {

// Windows documents no call that only reads the top-level filter, so it is swapped for null and
// put straight back. For that moment the process has no filter, so do not call this while another
// thread may raise an exception that relies on it.
inline LPTOP_LEVEL_EXCEPTION_FILTER processFilter() {
    LPTOP_LEVEL_EXCEPTION_FILTER current = SetUnhandledExceptionFilter(nullptr);
    SetUnhandledExceptionFilter(current);
    return current;
}

// The braces value-initialise the record, so a test starts from zeroes and sets only what it
// needs.
inline std::unique_ptr<ZEFR_APPLICATION_INFORMATION> fullRecord() {
    return std::unique_ptr<ZEFR_APPLICATION_INFORMATION>(new ZEFR_APPLICATION_INFORMATION{});
}

class InterfaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        filter_ = processFilter();
        invalidParameter_ = _get_invalid_parameter_handler();
        pureCall_ = _get_purecall_handler();
        record_ = fullRecord();
    }
    void TearDown() override {
        // Restore callbacks outlive handlers; take ours out while one is active.
        if (!registered_.empty()) {
            if (!ZEFR::InterfaceState::activeHandler()) initialize();
            // A callback registered several times is listed as often and gets one call for each
            // entry.
            for (ZEFR_RestoreCallback callback : registered_) zefr_unregisterApplicationRestoreCallback(callback);
        }
        zefr_cleanup();
        // Set after the cleanup, which changes entry points itself, so that the saved values have
        // the last word even if a test installed others.
        SetUnhandledExceptionFilter(filter_);
        _set_invalid_parameter_handler(invalidParameter_);
        _set_purecall_handler(pureCall_);
    }

    HRESULT initialize(uint32_t options = 0x7, uint32_t level = 1) {
        // No server is required here, and the default level of 1 lets a test replace the handler
        // with a level 0 one.
        return zefr_initializeApplication2(dir(), record_.get(), sizeof(*record_), 0, options, false, level);
    }
    HRESULT registerRestore(ZEFR_RestoreCallback callback, void* context) {
        HRESULT result = zefr_registerApplicationRestoreCallback(callback, context);
        // Only successful registrations are listed, so TearDown removes just what was really
        // added.
        if (result == S_OK) registered_.push_back(callback);
        return result;
    }

    const wchar_t* dir() const { return directory_.path().c_str(); }
    ExceptionHandlerWrapper* active() const { return ZEFR::InterfaceState::activeHandler(); }

    TemporaryDirectory directory_;
    std::unique_ptr<ZEFR_APPLICATION_INFORMATION> record_;
    std::vector<ZEFR_RestoreCallback> registered_;
    LPTOP_LEVEL_EXCEPTION_FILTER filter_ = nullptr;
    _invalid_parameter_handler invalidParameter_ = nullptr;
    _purecall_handler pureCall_ = nullptr;
};

// Uses the length and not a terminating null, so the whole text is taken over.
inline std::wstring str(const velmor::lumo::String& text) { return std::wstring(text.text(), text.length()); }

}  // namespace zefr_test
