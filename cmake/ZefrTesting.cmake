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

# CTest ends a test after this many seconds; the test programs' own waits
# end a minute earlier (tests/support/TestMain.cpp).
set(ZEFR_TEST_TIMEOUT 300)

# Labels of the tests:
#   wine    runs under Wine
#   host    runs on the build machine itself (checks and fixtures)
#   slow    takes more than about ten seconds on a quiet machine
#   server  runs in the crash server tests' own Wine prefix
if(CMAKE_CROSSCOMPILING)
  set(ZEFR_WINE_LABEL wine)
else()
  set(ZEFR_WINE_LABEL "")
endif()

# The crash server tests' prefix: its own wineserver, so its own pipe names.
set(ZEFR_SERVER_PREFIX ${PROJECT_BINARY_DIR}/wine-prefix-server)

# Wine's minidump writer reads the dumped process through the prefix's one
# wineserver, one request at a time: dumps written at once in one prefix take
# turns, and each takes as many times longer as there are others. A case that
# writes dumps counts as this many processors of ctest -j, so that only a few
# of them run at once and each dump keeps making progress.
set(ZEFR_DUMP_TEST_PROCESSORS 4)

# zefr_add_gtest(NAME SOURCES ... [LIBS ...] [INCLUDES ...] [DEPENDS ...]
#                [LABELS ...] [SLOW GTEST_FILTER] [DUMPS GTEST_FILTER]
#                [SERVER_PREFIX] [FIXTURES ...] [PROPERTIES NAME VALUE ...])
# One GoogleTest executable linked with the test support library; every case
# becomes its own CTest test, listed when CTest runs (the listing itself runs
# under the emulator).
#   LABELS      labels of every case, beside "wine" (added under Wine)
#   SLOW        the cases (a GoogleTest filter) that get the label "slow"
#   DUMPS       the cases that write dumps ("*": all); SLOW must be among them
#   SERVER_PREFIX  run in the crash server tests' prefix, one at a time (they
#               all listen on the same master pipe names), labelled "server"
#   FIXTURES    the fixtures (FIXTURES_REQUIRED) every case needs
#   PROPERTIES  further test properties (no list values)
function(zefr_add_gtest name)
  cmake_parse_arguments(ARG "SERVER_PREFIX" "SLOW;DUMPS"
    "SOURCES;LIBS;INCLUDES;DEPENDS;LABELS;FIXTURES;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} zefr_test_support)
  if(ARG_INCLUDES)
    target_include_directories(${name} PRIVATE ${ARG_INCLUDES})
  endif()
  if(ARG_DEPENDS)
    add_dependencies(${name} ${ARG_DEPENDS})
  endif()
  set(labels ${ZEFR_WINE_LABEL} ${ARG_LABELS})
  set(fixtures ${ARG_FIXTURES})
  set(properties TIMEOUT ${ZEFR_TEST_TIMEOUT} ${ARG_PROPERTIES})
  if(ARG_SERVER_PREFIX)
    list(APPEND labels server)
    list(APPEND fixtures zefr_server_prefix)
    list(APPEND properties RESOURCE_LOCK zefr_master_pipes)
    if(CMAKE_CROSSCOMPILING)
      set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
        "${PROJECT_SOURCE_DIR}/tests/server/run-in-server-prefix;${ZEFR_SERVER_PREFIX}")
    endif()
  endif()
  set(dumping ${properties} PROCESSORS ${ZEFR_DUMP_TEST_PROCESSORS})
  # Each group of cases is listed with a filter of its own.
  if(ARG_DUMPS STREQUAL "*")
    if(ARG_SLOW)
      _zefr_discover_gtests(${name} "${ARG_SLOW}" "${labels};slow" "${fixtures}" "${dumping}")
      _zefr_discover_gtests(${name} "-${ARG_SLOW}" "${labels}" "${fixtures}" "${dumping}")
    else()
      _zefr_discover_gtests(${name} "*" "${labels}" "${fixtures}" "${dumping}")
    endif()
  elseif(ARG_DUMPS)
    if(ARG_SLOW)
      _zefr_discover_gtests(${name} "${ARG_SLOW}" "${labels};slow" "${fixtures}" "${dumping}")
      _zefr_discover_gtests(${name} "${ARG_DUMPS}-${ARG_SLOW}" "${labels}" "${fixtures}" "${dumping}")
      _zefr_discover_gtests(${name} "-${ARG_DUMPS}:${ARG_SLOW}" "${labels}" "${fixtures}" "${properties}")
    else()
      _zefr_discover_gtests(${name} "${ARG_DUMPS}" "${labels}" "${fixtures}" "${dumping}")
      _zefr_discover_gtests(${name} "-${ARG_DUMPS}" "${labels}" "${fixtures}" "${properties}")
    endif()
  elseif(ARG_SLOW)
    _zefr_discover_gtests(${name} "${ARG_SLOW}" "${labels};slow" "${fixtures}" "${properties}")
    _zefr_discover_gtests(${name} "-${ARG_SLOW}" "${labels}" "${fixtures}" "${properties}")
  else()
    _zefr_discover_gtests(${name} "*" "${labels}" "${fixtures}" "${properties}")
  endif()
endfunction()

# The cases of the executable that the filter selects, with these labels and
# fixtures. gtest_discover_tests passes properties on as a flat list, so the
# properties whose values are lists are set by a script that CTest reads
# after the discovered tests.
function(_zefr_discover_gtests name filter labels fixtures properties)
  get_property(count TARGET ${name} PROPERTY ZEFR_DISCOVERY_COUNT)
  if(NOT count)
    set(count 0)
  endif()
  math(EXPR count "${count} + 1")
  set_property(TARGET ${name} PROPERTY ZEFR_DISCOVERY_COUNT ${count})
  set(list_name "zefr_${name}_tests_${count}")
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    TEST_FILTER "${filter}"
    TEST_LIST ${list_name}
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/bin
    PROPERTIES ${properties})
  set(listed "")
  if(labels)
    string(APPEND listed " LABELS [==[${labels}]==]")
  endif()
  if(fixtures)
    string(APPEND listed " FIXTURES_REQUIRED [==[${fixtures}]==]")
  endif()
  if(listed)
    set(script "${CMAKE_CURRENT_BINARY_DIR}/${name}_properties_${count}.cmake")
    file(WRITE "${script}" "if(${list_name})\n  set_tests_properties(\${${list_name}} PROPERTIES${listed})\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
  endif()
endfunction()

# Labels for a test added with add_test: "wine" when it runs under Wine,
# else "host".
function(zefr_label_test test)
  cmake_parse_arguments(ARG "WINE" "" "LABELS" ${ARGN})
  set(labels ${ARG_LABELS})
  if(ARG_WINE AND ZEFR_WINE_LABEL)
    list(PREPEND labels ${ZEFR_WINE_LABEL})
  else()
    list(PREPEND labels host)
  endif()
  set_tests_properties(${test} PROPERTIES LABELS "${labels}")
endfunction()

# Fails the configuration when a target that the tests need is missing.
function(zefr_require_targets what)
  foreach(target ${ARGN})
    if(NOT TARGET ${target})
      message(FATAL_ERROR "${what} need the target ${target}, which the build does not define")
    endif()
  endforeach()
endfunction()
