// Compiled as strict C++98, C++11, C++14, C++17 and C++20 with warnings as
// errors: the public header must stay quiet for C++ hosts of every standard
// it claims, and from C++17 on so must the C++ layer over it.
#include "zefrInterface.h"

ZEFR_STATIC_ASSERT(ZEFR_VERSION_MAJOR == ZEFR_BUILD_VERSION_MAJOR, cpp_header_major_version_is_the_builds);
ZEFR_STATIC_ASSERT(sizeof(ZEFR_APPLICATION_INFORMATION) == ZEFR_APPLICATION_INFORMATION_SIZE, full_record_size);
ZEFR_STATIC_ASSERT(sizeof(ZEFR_APPLICATION_INFORMATION_SHORT) == ZEFR_APPLICATION_INFORMATION_SHORT_SIZE,
                   short_record_size);

// The declarations have C linkage and the types the pointer types name.
extern "C" {
typedef HRESULT(WINAPI* zefr_check_initialize)(const wchar_t*, const void*, size_t, uint32_t, uint32_t, bool, uint32_t);
}
static const zefr_check_initialize check_initializeApplication2 = zefr_initializeApplication2;
const void* zefr_header_check_cpp_exports() { return &check_initializeApplication2; }

#if (defined(_MSVC_LANG) ? _MSVC_LANG : __cplusplus) >= 201703L
#include "zefrInterface.hpp"

static_assert(zefr::bits(zefr::Option::CrashHandlers) == 0x7u, "the three entry points");
static_assert(zefr::bits(zefr::Option::OutliveServer) == ZEFR_OPTION_OUTLIVE_SERVER, "option 0x4000");
static_assert(zefr::has(zefr::Option::CrashHandlers | zefr::Option::OnDemandDumps, zefr::Option::OnDemandDumps),
              "flags combine");
static_assert(static_cast<uint32_t>(zefr::DumpKind::Assertion) == ZEFR_DUMP_KIND_ASSERTION, "dump kinds");

// Every member compiles when used.
int zefr_header_check_cpp_layer() {
    zefr::Settings settings;
    settings.dumpDirectory = L"C:\\dumps\\app";
    ZEFR_APPLICATION_INFORMATION_SHORT information = {};
    bool whole = zefr::setProduct(information, L"product") && zefr::setVersion(information, L"1.0");
    zefr::Protection protection(settings, information);
    zefr::Protection moved(static_cast<zefr::Protection&&>(protection));
    zefr::Callbacks callbacks(nullptr, nullptr);
    zefr::RestoreCallback restore(nullptr, nullptr);
    zefr::OnDemandDump dump = zefr::generateDump(zefr::DumpKind::OnDemand);
    zefr::ReportDetails details = zefr::reportDetails();
    return whole && moved && callbacks && restore && dump && details.result == S_OK &&
           zefr::product(information)[0] != 0 && zefr::version(information)[0] != 0 &&
           zefr::noDumpText(dump.reason)[0] != 0 && zefr::resultName(moved.result())[0] != 0;
}
#endif
