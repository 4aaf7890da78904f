# The symbol and line tests: names bounded by their function, file and line
# from DWARF and PDBs, inlined calls, symbol paths and stores, and the paths
# a dump records. They run natively (label native) and under Wine, where the
# Windows build differs (its own line-table readers, WinHTTP). Included by
# tests/minidump/CMakeLists.txt and, for the native build, by
# cmake/ZefrNativeReader.cmake.
set(ZEFR_SYMBOL_TEST_DIR ${PROJECT_SOURCE_DIR}/tests/minidump)
set(ZEFR_SYMBOL_FIXTURE_DIR ${PROJECT_BINARY_DIR}/tests/minidump/symbol-fixtures)

# The fixture images: SymbolFixture.cpp built by GCC (DWARF in the image; a
# stripped image with its .debug file; a stripped image with GNU ld's PDB of
# public symbols, beside an unstripped copy of the same link that tells the
# tests where its functions are; the same source with the C runtime, for a
# line table of many units) and by clang and lld (a full PDB).
if(CMAKE_CROSSCOMPILING)
  set(ZEFR_FIXTURE_GCC ${CMAKE_CXX_COMPILER})
  set(ZEFR_FIXTURE_OBJCOPY ${CMAKE_OBJCOPY})
  set(ZEFR_FIXTURE_STRIP ${CMAKE_STRIP})
else()
  find_program(ZEFR_FIXTURE_GCC NAMES x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-g++)
  find_program(ZEFR_FIXTURE_OBJCOPY NAMES x86_64-w64-mingw32-objcopy)
  find_program(ZEFR_FIXTURE_STRIP NAMES x86_64-w64-mingw32-strip)
endif()
find_program(ZEFR_FIXTURE_CLANG NAMES clang++ clang++-14)
find_program(ZEFR_FIXTURE_LLD NAMES ld.lld ld.lld-14)
set(fixture_source ${ZEFR_SYMBOL_TEST_DIR}/SymbolFixture.cpp)
set(fixture_flags -O2 -g -fno-toplevel-reorder -ffreestanding -nostdlib -Wl,--entry=fixtureEntry
    -Wl,--subsystem=console)
set(fixture_outputs "")
set(fixture_definitions "")
if(ZEFR_FIXTURE_GCC AND ZEFR_FIXTURE_OBJCOPY AND ZEFR_FIXTURE_STRIP)
  set(dir ${ZEFR_SYMBOL_FIXTURE_DIR})
  set(image symbol_fixture.exe)
  add_custom_command(
    OUTPUT ${dir}/gcc/${image} ${dir}/gcc-split/${image} ${dir}/gcc-split/${image}.debug
           ${dir}/gnu-pdb/${image} ${dir}/gnu-pdb/symbol_fixture.pdb ${dir}/gnu-pdb/unstripped/${image}
           ${dir}/gcc-crt/${image}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}/gcc ${dir}/gcc-split ${dir}/gnu-pdb/unstripped ${dir}/gcc-crt
    COMMAND ${ZEFR_FIXTURE_GCC} ${fixture_flags} -o ${dir}/gcc/${image} ${fixture_source}
    # The debug file is the whole unstripped image, as the shipped binaries' are.
    COMMAND ${CMAKE_COMMAND} -E copy ${dir}/gcc/${image} ${dir}/gcc-split/${image}.debug
    COMMAND ${CMAKE_COMMAND} -E copy ${dir}/gcc/${image} ${dir}/gcc-split/${image}
    COMMAND ${CMAKE_COMMAND} -E chdir ${dir}/gcc-split
            ${ZEFR_FIXTURE_OBJCOPY} --strip-all --add-gnu-debuglink=${image}.debug ${image}
    COMMAND ${ZEFR_FIXTURE_GCC} ${fixture_flags} -Wl,--pdb=${dir}/gnu-pdb/symbol_fixture.pdb
            -o ${dir}/gnu-pdb/unstripped/${image} ${fixture_source}
    COMMAND ${ZEFR_FIXTURE_STRIP} --strip-all -o ${dir}/gnu-pdb/${image} ${dir}/gnu-pdb/unstripped/${image}
    COMMAND ${ZEFR_FIXTURE_GCC} -O2 -g -DSYMBOL_FIXTURE_MAIN -static -o ${dir}/gcc-crt/${image} ${fixture_source}
    DEPENDS ${fixture_source}
    VERBATIM)
  list(APPEND fixture_outputs ${dir}/gcc/${image})
  list(APPEND fixture_definitions ZEFR_SYMBOL_FIXTURES_GCC)
endif()
if(ZEFR_FIXTURE_CLANG AND ZEFR_FIXTURE_LLD AND NOT MSVC)
  set(dir ${ZEFR_SYMBOL_FIXTURE_DIR}/clang)
  add_custom_command(
    OUTPUT ${dir}/symbol_fixture.exe ${dir}/symbol_fixture.pdb
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${ZEFR_FIXTURE_CLANG} --target=x86_64-w64-mingw32 -O2 -g -gcodeview -ffreestanding -nostdlib -fuse-ld=lld
            -Wl,--entry=fixtureEntry -Wl,--subsystem=console -Wl,--pdb=${dir}/symbol_fixture.pdb
            -o ${dir}/symbol_fixture.exe ${fixture_source}
    DEPENDS ${fixture_source}
    VERBATIM)
  list(APPEND fixture_outputs ${dir}/symbol_fixture.exe)
  list(APPEND fixture_definitions ZEFR_SYMBOL_FIXTURES_CLANG)
endif()
add_custom_target(zefr_symbol_fixtures DEPENDS ${fixture_outputs})

set(symbol_test_sources
  ${ZEFR_SYMBOL_TEST_DIR}/SymbolTestSupport.cpp
  ${ZEFR_SYMBOL_TEST_DIR}/SymbolBoundsTest.cpp
  ${ZEFR_SYMBOL_TEST_DIR}/SourceLinesTest.cpp
  ${ZEFR_SYMBOL_TEST_DIR}/SymbolStoreTest.cpp
  ${ZEFR_SYMBOL_TEST_DIR}/RecordedPathsTest.cpp
  # The hand-made images of the unwind tests.
  ${PROJECT_SOURCE_DIR}/tests/unwind/ImageBuilder.cpp)
# Programs under Wine see the build tree on drive Z:.
if(CMAKE_CROSSCOMPILING)
  set(drive "Z:")
else()
  set(drive "")
endif()
if(WIN32)
  zefr_add_gtest(symbols_tests
    SOURCES ${symbol_test_sources} ${ZEFR_SYMBOL_TEST_DIR}/DumpSourceLinesTest.cpp
            ${ZEFR_SYMBOL_TEST_DIR}/DumpTestSupport.cpp
    LIBS zefr_minidump velmor_lumo dbghelp ws2_32
    DEPENDS zefr-dumpinfo zefr-symstore zefr_demo zefr_symbol_fixtures
    DUMPS "DumpSourceLines.*")
else()
  add_executable(symbols_tests ${symbol_test_sources})
  target_link_libraries(symbols_tests PRIVATE zefr_minidump GTest::gtest_main)
  add_dependencies(symbols_tests zefr-dumpinfo zefr-symstore zefr_symbol_fixtures)
  target_compile_definitions(symbols_tests PRIVATE ZEFR_TOOL_DIR="${PROJECT_BINARY_DIR}/bin")
  if(ZEFR_READER_LLVM)
    # The reader's own line-table reader is compared with LLVM's.
    target_compile_definitions(symbols_tests PRIVATE ZEFR_SYMBOL_TESTS_WITH_LLVM)
  endif()
  gtest_discover_tests(symbols_tests TEST_PREFIX "native." PROPERTIES LABELS native TIMEOUT ${ZEFR_TEST_TIMEOUT})
endif()
target_include_directories(symbols_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/unwind)
target_compile_definitions(symbols_tests PRIVATE ${fixture_definitions}
  ZEFR_SYMBOL_FIXTURES="${drive}${ZEFR_SYMBOL_FIXTURE_DIR}" ZEFR_SOURCE_DIR="${drive}${PROJECT_SOURCE_DIR}")

if(WIN32 AND CMAKE_CROSSCOMPILING)
  # The script that shows how a build fills a store: every shipped binary,
  # with its debug file and PDB, lands under its key.
  set(script_store ${PROJECT_BINARY_DIR}/tests/minidump/script-symbol-store)
  add_test(NAME SymbolStoreScript.FilesTheShippedBinariesWithTheirDebugFiles
    COMMAND sh -c "rm -rf \"$1\" && \"$0\" --build \"$2\" \"$1\" && for f in zefrInterface.dll zefrInterface.dll.debug zefrInterface.pdb zefr-dumpinfo.exe; do ls \"$1\"/$f/*/$f >/dev/null || exit 1; done"
            ${PROJECT_SOURCE_DIR}/scripts/fill-symbol-store ${script_store} ${PROJECT_BINARY_DIR})
  set_tests_properties(SymbolStoreScript.FilesTheShippedBinariesWithTheirDebugFiles PROPERTIES TIMEOUT 120)
  zefr_label_test(SymbolStoreScript.FilesTheShippedBinariesWithTheirDebugFiles)
endif()
