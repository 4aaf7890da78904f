# GoogleTest, built from source with the project's own toolchain.
if(BUILD_TESTING)
  set(ZEFR_GOOGLETEST_DIR "/usr/src/googletest" CACHE PATH "GoogleTest source tree")
  if(NOT EXISTS "${ZEFR_GOOGLETEST_DIR}/CMakeLists.txt")
    message(FATAL_ERROR "GoogleTest sources not found at ${ZEFR_GOOGLETEST_DIR} (set ZEFR_GOOGLETEST_DIR)")
  endif()
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(${ZEFR_GOOGLETEST_DIR} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  include(GoogleTest)
endif()

# zefr_add_gtest(NAME SOURCES ... [LIBS ...])
# One GoogleTest executable; every case becomes its own CTest test, listed when
# CTest runs (the listing itself runs under the emulator).
function(zefr_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest_main)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/bin
    PROPERTIES TIMEOUT 300)
endfunction()
