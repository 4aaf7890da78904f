/* Compiled as strict C99, C11 and C17 with warnings as errors: the public header
 * must stay quiet for C hosts, and the version it states must be the build's. */
#include "zefrInterface.h"

ZEFR_STATIC_ASSERT(ZEFR_VERSION_MAJOR == ZEFR_BUILD_VERSION_MAJOR, header_major_version_is_the_builds);
ZEFR_STATIC_ASSERT(ZEFR_VERSION_MINOR == ZEFR_BUILD_VERSION_MINOR, header_minor_version_is_the_builds);
ZEFR_STATIC_ASSERT(ZEFR_VERSION_PATCH == ZEFR_BUILD_VERSION_PATCH, header_patch_version_is_the_builds);

/* The validity flags of the thread ids stream are distinct bits, and the
 * library's own writer's two make the 3 that its dumps carry. */
ZEFR_STATIC_ASSERT((ZEFR_THREAD_IDS_WRITER_THREAD_VALID | ZEFR_THREAD_IDS_REQUESTING_THREAD_VALID) == 3u,
                   in_process_thread_ids_validity_is_3);
ZEFR_STATIC_ASSERT((ZEFR_THREAD_IDS_WRITER_THREAD_VALID & ZEFR_THREAD_IDS_REQUESTING_THREAD_VALID) == 0u &&
                       ((ZEFR_THREAD_IDS_WRITER_THREAD_VALID | ZEFR_THREAD_IDS_REQUESTING_THREAD_VALID) &
                        ZEFR_THREAD_IDS_WRITTEN_OUT_OF_PROCESS) == 0u,
                   thread_ids_validity_flags_are_distinct_bits);

/* Every export has a pointer type that matches its declaration. */
static const PFN_zefr_initializeApplication check_initializeApplication = zefr_initializeApplication;
static const PFN_zefr_initializeApplication2 check_initializeApplication2 = zefr_initializeApplication2;
static const PFN_zefr_initializeIfNeeded check_initializeIfNeeded = zefr_initializeIfNeeded;
static const PFN_zefr_cleanup check_cleanup = zefr_cleanup;
static const PFN_zefr_getActiveHandlerOptions check_getActiveHandlerOptions = zefr_getActiveHandlerOptions;
static const PFN_zefr_getServerProcessID check_getServerProcessID = zefr_getServerProcessID;
static const PFN_zefr_getUnhandledExceptionHandler check_getUnhandledExceptionHandler =
    zefr_getUnhandledExceptionHandler;
static const PFN_zefr_getInvalidParameterHandler check_getInvalidParameterHandler = zefr_getInvalidParameterHandler;
static const PFN_zefr_getPurecallHandler check_getPurecallHandler = zefr_getPurecallHandler;
static const PFN_zefr_setApplicationCallbacks check_setApplicationCallbacks = zefr_setApplicationCallbacks;
static const PFN_zefr_setApplicationCallbacks2 check_setApplicationCallbacks2 = zefr_setApplicationCallbacks2;
static const PFN_zefr_setAdditionalMiniDumpCallback check_setAdditionalMiniDumpCallback =
    zefr_setAdditionalMiniDumpCallback;
static const PFN_zefr_clearApplicationCallbacks check_clearApplicationCallbacks = zefr_clearApplicationCallbacks;
static const PFN_zefr_registerApplicationRestoreCallback check_registerApplicationRestoreCallback =
    zefr_registerApplicationRestoreCallback;
static const PFN_zefr_unregisterApplicationRestoreCallback check_unregisterApplicationRestoreCallback =
    zefr_unregisterApplicationRestoreCallback;
static const PFN_zefr_generateDumpFile check_generateDumpFile = zefr_generateDumpFile;
static const PFN_zefr_sendMessageToServer check_sendMessageToServer = zefr_sendMessageToServer;
static const PFN_zefr_getProcessReportDetails check_getProcessReportDetails = zefr_getProcessReportDetails;
static const PFN_zefr_getAbortHandler check_getAbortHandler = zefr_getAbortHandler;

/* Referenced once, so that no unused-variable warning hides a real one. */
const void* const zefr_header_check_exports[] = {
    &check_initializeApplication,
    &check_initializeApplication2,
    &check_initializeIfNeeded,
    &check_cleanup,
    &check_getActiveHandlerOptions,
    &check_getServerProcessID,
    &check_getUnhandledExceptionHandler,
    &check_getInvalidParameterHandler,
    &check_getPurecallHandler,
    &check_setApplicationCallbacks,
    &check_setApplicationCallbacks2,
    &check_setAdditionalMiniDumpCallback,
    &check_clearApplicationCallbacks,
    &check_registerApplicationRestoreCallback,
    &check_unregisterApplicationRestoreCallback,
    &check_generateDumpFile,
    &check_sendMessageToServer,
    &check_getProcessReportDetails,
    &check_getAbortHandler,
};
