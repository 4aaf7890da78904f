# A machine that is not Windows (a Linux crash-processing pipeline) builds
# only what reads dumps: the minidump reader library and zefr-dumpinfo, with
# its own compiler, and with BUILD_TESTING the tests that need no Windows.
add_subdirectory(${PROJECT_SOURCE_DIR}/tools/minidump ${PROJECT_BINARY_DIR}/tools/minidump)
add_subdirectory(${PROJECT_SOURCE_DIR}/tools/dumpinfo ${PROJECT_BINARY_DIR}/tools/dumpinfo)
if(PROJECT_IS_TOP_LEVEL AND BUILD_TESTING)
  set(ZEFR_GOOGLETEST_DIR "/usr/src/googletest" CACHE PATH "GoogleTest source tree")
  if(NOT EXISTS "${ZEFR_GOOGLETEST_DIR}/CMakeLists.txt")
    message(FATAL_ERROR "GoogleTest sources not found at ${ZEFR_GOOGLETEST_DIR} (set ZEFR_GOOGLETEST_DIR)")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(${ZEFR_GOOGLETEST_DIR} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  include(GoogleTest)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/unwind ${PROJECT_BINARY_DIR}/tests/unwind)
endif()
