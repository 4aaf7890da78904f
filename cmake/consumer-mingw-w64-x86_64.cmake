# Cross toolchain for a host project that builds against the installed
# zefrInterface package on Linux with MinGW-w64 (posix thread model): the
# Universal CRT, as zefrInterface.dll uses it and as an MSVC /MD build links
# it, and the C++ runtime linked statically, so the programs need no MinGW
# DLL beside them. Installed as lib/cmake/zefrInterface/mingw-w64-x86_64.cmake:
#   cmake -DCMAKE_TOOLCHAIN_FILE=PREFIX/lib/cmake/zefrInterface/mingw-w64-x86_64.cmake \
#         -DCMAKE_PREFIX_PATH=PREFIX ...
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZEFR_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER   ${ZEFR_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZEFR_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER  ${ZEFR_MINGW_PREFIX}-windres)
# The package is found under CMAKE_PREFIX_PATH as well as in the MinGW tree.
set(CMAKE_FIND_ROOT_PATH /usr/${ZEFR_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# The compiler's own specs with msvcrt swapped for ucrt, made once per binary
# tree (try_compile trees included).
set(ZEFR_UCRT_SPECS "${CMAKE_BINARY_DIR}/ucrt.specs")
if(NOT EXISTS "${ZEFR_UCRT_SPECS}")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpspecs
                  OUTPUT_VARIABLE ZEFR_SPECS RESULT_VARIABLE ZEFR_SPECS_RC)
  if(NOT ZEFR_SPECS_RC EQUAL 0)
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} -dumpspecs failed")
  endif()
  string(REPLACE "-lmsvcrt" "-lucrt" ZEFR_SPECS "${ZEFR_SPECS}")
  file(WRITE "${ZEFR_UCRT_SPECS}" "${ZEFR_SPECS}")
endif()

set(CMAKE_C_FLAGS_INIT   "-D_UCRT -specs=${ZEFR_UCRT_SPECS}")
set(CMAKE_CXX_FLAGS_INIT "-D_UCRT -specs=${ZEFR_UCRT_SPECS}")
# winpthread (static) calls _setjmp, which the UCRT exports as __intrinsic_setjmp.
set(ZEFR_STATIC_LINK "-static -static-libgcc -static-libstdc++ -Wl,--defsym=_setjmp=__intrinsic_setjmp")
set(CMAKE_EXE_LINKER_FLAGS_INIT    "${ZEFR_STATIC_LINK}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${ZEFR_STATIC_LINK}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${ZEFR_STATIC_LINK}")
