# Second cross toolchain: clang and lld for the same Windows x64 target, with
# the MinGW-w64 headers and libraries of the GCC cross toolchain (posix thread
# model) and the Universal CRT. The linker writes a PDB for every shipped image.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZEFR_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER   clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET   ${ZEFR_MINGW_PREFIX})
set(CMAKE_CXX_COMPILER_TARGET ${ZEFR_MINGW_PREFIX})
set(CMAKE_RC_COMPILER  ${ZEFR_MINGW_PREFIX}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${ZEFR_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(ZEFR_LINKER_IS_LLD ON)

# clang 14 does not find Debian's GCC installation for this target (its
# folders are named 12-posix and 12-win32): name the posix one, whose C++
# headers and runtime libraries the GCC build uses too.
execute_process(COMMAND ${ZEFR_MINGW_PREFIX}-gcc-posix -print-libgcc-file-name
                OUTPUT_VARIABLE ZEFR_LIBGCC OUTPUT_STRIP_TRAILING_WHITESPACE)
get_filename_component(ZEFR_GCC_LIB_DIR "${ZEFR_LIBGCC}" DIRECTORY)
set(ZEFR_GCC_CXX_INCLUDE "${ZEFR_GCC_LIB_DIR}/include/c++")

# CodeView debug information instead of DWARF; the Universal CRT instead of
# msvcrt (an explicit -lucrt keeps the driver from adding -lmsvcrt); static
# winpthread, whose _setjmp the UCRT exports as __intrinsic_setjmp.
# GCC predefines two macros of libstdc++'s <typeinfo> for this target that
# clang 14 does not: without them the header defines type_info::operator==
# inline, and an unoptimised object's copy of it clashes with the
# out-of-line one in libstdc++.a. They also keep type_info comparisons the
# way the GCC-built runtime makes them.
set(CMAKE_C_FLAGS_INIT "-D_UCRT -gcodeview")
set(CMAKE_CXX_FLAGS_INIT "-D_UCRT -gcodeview -D__GXX_TYPEINFO_EQUALITY_INLINE=0 -D__GXX_MERGED_TYPEINFO_NAMES=0 \
-nostdinc++ -isystem ${ZEFR_GCC_CXX_INCLUDE} \
-isystem ${ZEFR_GCC_CXX_INCLUDE}/${ZEFR_MINGW_PREFIX} -isystem ${ZEFR_GCC_CXX_INCLUDE}/backward")
set(ZEFR_STATIC_LINK "-fuse-ld=lld -Wno-unused-command-line-argument -static -L${ZEFR_GCC_LIB_DIR} \
-lucrt -lpthread -Wl,-Xlink=-alternatename:_setjmp=__intrinsic_setjmp")
set(CMAKE_EXE_LINKER_FLAGS_INIT    "${ZEFR_STATIC_LINK}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${ZEFR_STATIC_LINK}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${ZEFR_STATIC_LINK}")
