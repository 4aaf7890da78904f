# A machine that is not Windows (a Linux crash-processing pipeline) builds
# only what reads dumps: the minidump reader library and zefr-dumpinfo, with
# its own compiler, and with BUILD_TESTING the tests that need no Windows.
add_subdirectory(${PROJECT_SOURCE_DIR}/tools/minidump ${PROJECT_BINARY_DIR}/tools/minidump)
add_subdirectory(${PROJECT_SOURCE_DIR}/tools/dumpinfo ${PROJECT_BINARY_DIR}/tools/dumpinfo)
if(PROJECT_IS_TOP_LEVEL AND BUILD_TESTING)
  # GoogleTest as in the Windows build.
  include(${PROJECT_SOURCE_DIR}/cmake/ZefrTesting.cmake)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/unwind ${PROJECT_BINARY_DIR}/tests/unwind)
endif()
