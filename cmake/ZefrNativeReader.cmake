# A machine that is not Windows (a Linux crash-processing pipeline) builds
# only what reads dumps: the minidump reader library, zefr-dumpinfo and
# zefr-symstore, with its own compiler, and with BUILD_TESTING the tests that
# need no Windows.
#
# Where they are installed (Debian: llvm-14-dev, libcurl4-openssl-dev), the
# reader reads DWARF and PDBs through LLVM's DebugInfo libraries (source
# lines and inlined calls) and fetches from HTTP symbol stores through
# libcurl. Without LLVM it reads lines with its own DWARF and PDB line-table
# readers, as the Windows build does; without libcurl it fetches nothing.
option(ZEFR_READER_WITH_LLVM "Read debug information through LLVM where it is installed" ON)
option(ZEFR_READER_WITH_CURL "Fetch from HTTP symbol stores through libcurl where it is installed" ON)
set(ZEFR_READER_LLVM OFF)
if(ZEFR_READER_WITH_LLVM)
  find_package(LLVM 14 CONFIG QUIET HINTS /usr/lib/llvm-14/lib/cmake/llvm)
  if(LLVM_FOUND)
    set(ZEFR_READER_LLVM ON)
    # Debian's LLVM is one shared library; a build of LLVM without it links the components.
    if(LLVM_LINK_LLVM_DYLIB AND TARGET LLVM)
      set(ZEFR_READER_LLVM_LIBRARIES LLVM)
    else()
      llvm_map_components_to_libnames(ZEFR_READER_LLVM_LIBRARIES DebugInfoDWARF DebugInfoPDB Object Support)
    endif()
    message(STATUS "zefr-dumpinfo: debug information read through LLVM ${LLVM_PACKAGE_VERSION}")
  else()
    message(STATUS "zefr-dumpinfo: no LLVM 14 found; lines from the reader's own line-table readers, no inlined calls")
  endif()
endif()
set(ZEFR_READER_CURL OFF)
if(ZEFR_READER_WITH_CURL)
  find_package(CURL QUIET)
  if(CURL_FOUND)
    set(ZEFR_READER_CURL ON)
  else()
    message(STATUS "zefr-dumpinfo: no libcurl found; HTTP symbol stores are not fetched from")
  endif()
endif()

add_subdirectory(${PROJECT_SOURCE_DIR}/tools/minidump ${PROJECT_BINARY_DIR}/tools/minidump)
add_subdirectory(${PROJECT_SOURCE_DIR}/tools/dumpinfo ${PROJECT_BINARY_DIR}/tools/dumpinfo)
add_subdirectory(${PROJECT_SOURCE_DIR}/tools/symstore ${PROJECT_BINARY_DIR}/tools/symstore)
if(PROJECT_IS_TOP_LEVEL AND BUILD_TESTING)
  # GoogleTest as in the Windows build.
  include(${PROJECT_SOURCE_DIR}/cmake/ZefrTesting.cmake)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/unwind ${PROJECT_BINARY_DIR}/tests/unwind)
  # The symbol and line tests of tests/minidump that need no Windows.
  include(${PROJECT_SOURCE_DIR}/tests/minidump/SymbolTests.cmake)
endif()
