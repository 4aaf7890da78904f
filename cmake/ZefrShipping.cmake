# What the shipped binaries get: a version resource, a debug identifier, their
# debug information in a separate file, install rules and the CMake package.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZEFR_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})

# zefr_add_version_resource(TARGET DESCRIPTION text)
# Adds a VERSIONINFO resource with the project's version, the description, the
# product name and the file name. Calling it twice for a target does nothing.
function(zefr_add_version_resource target)
  cmake_parse_arguments(ARG "" "DESCRIPTION" "" ${ARGN})
  if(NOT WIN32)
    return()
  endif()
  get_target_property(done ${target} ZEFR_VERSION_RESOURCE)
  if(done)
    return()
  endif()
  get_target_property(type ${target} TYPE)
  get_target_property(base_name ${target} OUTPUT_NAME)
  if(NOT base_name)
    set(base_name ${target})
  endif()
  if(type STREQUAL "SHARED_LIBRARY")
    set(ZEFR_RC_FILE_TYPE "VFT_DLL")
    set(ZEFR_RC_FILE_NAME "${base_name}.dll")
  else()
    set(ZEFR_RC_FILE_TYPE "VFT_APP")
    set(ZEFR_RC_FILE_NAME "${base_name}.exe")
  endif()
  set(ZEFR_RC_DESCRIPTION "${ARG_DESCRIPTION}")
  set(ZEFR_RC_PRODUCT "zefrInterface")
  set(ZEFR_RC_VERSION_COMMAS "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
  set(ZEFR_RC_VERSION_TEXT "${PROJECT_VERSION}")
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}-version.rc)
  configure_file(${ZEFR_CMAKE_DIR}/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
  # The image version in the PE header too. The VERSION property would give an
  # executable a versioned name and a symbolic link, and the link rule's own
  # image-version flags come after the link options: the flags go with the
  # libraries, which come last.
  if(ZEFR_LINKER_IS_LLD)
    target_link_libraries(${target} PRIVATE "-Wl,-Xlink=-version:${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}")
  elseif(NOT MSVC)
    target_link_libraries(${target} PRIVATE
      "-Wl,--major-image-version,${PROJECT_VERSION_MAJOR},--minor-image-version,${PROJECT_VERSION_MINOR}")
  endif()
  set_target_properties(${target} PROPERTIES ZEFR_VERSION_RESOURCE ON)
endfunction()

# A CodeView debug-identifier record (GUID, age, PDB name) in the image and the
# PDB it names, beside the image, so that a dump's module list names the debug
# file that belongs to the binary. lld writes a full PDB from clang's CodeView;
# GNU ld writes one with the public symbols (GCC's own debug information is
# DWARF, kept in the .debug file). A record without a PDB name (GNU ld's
# --build-id) makes Wine's minidump writer crash while it reads the module.
function(zefr_add_debug_identifier target)
  if(NOT WIN32 OR MSVC)
    return()   # link.exe writes its own with /DEBUG
  endif()
  target_link_options(${target} PRIVATE
    "-Wl,--pdb=$<TARGET_FILE_DIR:${target}>/$<TARGET_FILE_BASE_NAME:${target}>.pdb")
  if(ZEFR_LINKER_IS_LLD)
    # The record names the PDB without the build machine's folders.
    target_link_options(${target} PRIVATE "-Wl,-Xlink=-pdbaltpath:%_PDB%")
  endif()
endfunction()

# Optimised GNU builds: the binary loses its DWARF debug information and keeps
# a debug link to <file>.debug beside it, which debuggers that read DWARF
# follow. The debug file is the whole unstripped image: Wine's minidump writer
# follows the link too, and breaks on a file made with --only-keep-debug.
function(zefr_split_debug_information target)
  if(NOT CMAKE_OBJCOPY OR MSVC OR ZEFR_LINKER_IS_LLD)
    return()
  endif()
  if(CMAKE_BUILD_TYPE STREQUAL "" OR CMAKE_BUILD_TYPE STREQUAL "Debug")
    return()
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE_NAME:${target}> $<TARGET_FILE_NAME:${target}>.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-debug --add-gnu-debuglink=$<TARGET_FILE_NAME:${target}>.debug
            $<TARGET_FILE_NAME:${target}>
    WORKING_DIRECTORY $<TARGET_FILE_DIR:${target}>
    VERBATIM)
  install(FILES $<TARGET_FILE:${target}>.debug DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()

# zefr_ship(TARGET DESCRIPTION text)
# Makes TARGET a shipped binary: version resource, debug identifier, separate
# debug file, install rules, and a place in the package. Call it in the folder
# that creates the target.
function(zefr_ship target)
  cmake_parse_arguments(ARG "" "DESCRIPTION" "" ${ARGN})
  zefr_add_version_resource(${target} DESCRIPTION "${ARG_DESCRIPTION}")
  zefr_add_debug_identifier(${target})
  zefr_split_debug_information(${target})
  if(MSVC)
    install(FILES $<TARGET_PDB_FILE:${target}> DESTINATION ${CMAKE_INSTALL_BINDIR} OPTIONAL)
  elseif(WIN32)
    install(FILES $<TARGET_FILE_DIR:${target}>/$<TARGET_FILE_BASE_NAME:${target}>.pdb
            DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
  set_property(GLOBAL APPEND PROPERTY ZEFR_SHIPPED_TARGETS ${target})
  # The names that find_package gives, for a project that adds this one as a
  # subdirectory or through FetchContent.
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    add_executable(zefr::${target} ALIAS ${target})
  else()
    add_library(zefr::${target} ALIAS ${target})
  endif()
endfunction()

# Called once, after every folder is read: installs the shipped binaries and
# writes the package.
function(zefr_install_package)
  if(NOT TARGET zefrInterface)
    return()
  endif()
  get_property(shipped GLOBAL PROPERTY ZEFR_SHIPPED_TARGETS)
  # zefrFastFail.dll is loaded by the error-reporting service, never linked:
  # named among zefrInterface's link libraries, it is in every host's
  # $<TARGET_RUNTIME_DLLS:...> and so copied beside the program with
  # zefrInterface.dll, and a host's link takes nothing from its import
  # library, since the host calls none of its functions.
  if(TARGET zefrFastFail)
    target_link_libraries(zefrInterface INTERFACE zefrFastFail)
  endif()
  install(TARGETS ${shipped}
    EXPORT zefrInterfaceTargets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/include/zefrInterface.h ${PROJECT_SOURCE_DIR}/include/zefrInterface.hpp
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

  set(package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/zefrInterface)
  install(EXPORT zefrInterfaceTargets NAMESPACE zefr:: DESTINATION ${package_dir})
  configure_package_config_file(${ZEFR_CMAKE_DIR}/zefrInterfaceConfig.cmake.in
    ${PROJECT_BINARY_DIR}/zefrInterfaceConfig.cmake
    INSTALL_DESTINATION ${package_dir})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/zefrInterfaceConfigVersion.cmake
    VERSION ${PROJECT_VERSION}
    COMPATIBILITY SameMajorVersion)
  install(FILES
    ${PROJECT_BINARY_DIR}/zefrInterfaceConfig.cmake
    ${PROJECT_BINARY_DIR}/zefrInterfaceConfigVersion.cmake
    DESTINATION ${package_dir})
  # The toolchain file for host projects that cross-compile with MinGW-w64.
  install(FILES ${ZEFR_CMAKE_DIR}/consumer-mingw-w64-x86_64.cmake
          DESTINATION ${package_dir} RENAME mingw-w64-x86_64.cmake)
endfunction()

# The public header compiles without a warning as every standard it claims,
# C99, C11 and C17 for C hosts and C++98 to C++20 for C++ hosts (the C++
# layer from C++17 on), and the version it states is the build's.
function(zefr_check_public_header)
  set(checks)
  foreach(standard 99 11 17)
    set(check zefr_header_check_c${standard})
    add_library(${check} OBJECT ${ZEFR_CMAKE_DIR}/HeaderCheck.c)
    set_target_properties(${check} PROPERTIES C_STANDARD ${standard} C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
    list(APPEND checks ${check})
  endforeach()
  foreach(standard 98 11 14 17 20)
    set(check zefr_header_check_cxx${standard})
    add_library(${check} OBJECT ${ZEFR_CMAKE_DIR}/HeaderCheck.cpp)
    set_target_properties(${check} PROPERTIES CXX_STANDARD ${standard} CXX_STANDARD_REQUIRED ON CXX_EXTENSIONS OFF)
    list(APPEND checks ${check})
  endforeach()
  foreach(check ${checks})
    target_include_directories(${check} PRIVATE ${PROJECT_SOURCE_DIR}/include)
    target_compile_definitions(${check} PRIVATE
      ZEFR_BUILD_VERSION_MAJOR=${PROJECT_VERSION_MAJOR}
      ZEFR_BUILD_VERSION_MINOR=${PROJECT_VERSION_MINOR}
      ZEFR_BUILD_VERSION_PATCH=${PROJECT_VERSION_PATCH})
    if(MSVC)
      target_compile_options(${check} PRIVATE /W4 /WX)
    else()
      target_compile_options(${check} PRIVATE -Wall -Wextra -pedantic -Werror)
    endif()
  endforeach()
endfunction()
