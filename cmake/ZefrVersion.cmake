# The build's own version, for the programs' --version: the project version
# and, in a git checkout, the commit the tree was configured at. The header is
# made at configure time in the build tree (generated/ZefrBuildVersion.h, on
# every target's include path); a new commit configures the tree again, so
# the text names the commit the programs were built from. The same commit
# gives the same header; -DZEFR_VERSION_WITH_COMMIT=OFF leaves the commit out.
option(ZEFR_VERSION_WITH_COMMIT "Name the git commit in the programs' --version" ON)
set(ZEFR_BUILD_COMMIT "")
if(ZEFR_VERSION_WITH_COMMIT)
  find_package(Git QUIET)
endif()
if(ZEFR_VERSION_WITH_COMMIT AND GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=12 HEAD
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  RESULT_VARIABLE zefr_git_result OUTPUT_VARIABLE zefr_git_commit
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(zefr_git_result EQUAL 0 AND zefr_git_commit MATCHES "^[0-9a-f]+$")
    set(ZEFR_BUILD_COMMIT ${zefr_git_commit})
    # HEAD, the branch it names and the packed refs: a commit changes one.
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --symbolic-full-name HEAD
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE zefr_git_ref OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    set(zefr_git_names HEAD packed-refs)
    if(zefr_git_ref MATCHES "^refs/")
      list(APPEND zefr_git_names ${zefr_git_ref})
    endif()
    foreach(name ${zefr_git_names})
      execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --git-path ${name}
                      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                      OUTPUT_VARIABLE zefr_git_file OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      get_filename_component(zefr_git_file "${zefr_git_file}" ABSOLUTE BASE_DIR ${PROJECT_SOURCE_DIR})
      if(EXISTS "${zefr_git_file}")
        set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${zefr_git_file}")
      endif()
    endforeach()
  endif()
endif()
if(ZEFR_BUILD_COMMIT)
  set(ZEFR_BUILD_VERSION_TEXT "${PROJECT_VERSION} (commit ${ZEFR_BUILD_COMMIT})")
else()
  set(ZEFR_BUILD_VERSION_TEXT "${PROJECT_VERSION}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/ZefrBuildVersion.h.in ${PROJECT_BINARY_DIR}/generated/ZefrBuildVersion.h
               @ONLY)
include_directories(${PROJECT_BINARY_DIR}/generated)
