# Installs the build tree, builds the consumer project against the installed
# package, runs its host under Wine with a crash, and reads the dump it left
# with the installed zefr-dumpinfo.
# The C++ host (CPP_SAMPLE, written with zefrInterface.hpp) crashes too and
# says where its crash dump is; that file is read the same way. The consumer
# is configured with the toolchain file that the package installs.
#   cmake -DBUILD_DIR= -DWORK_DIR= -DCONSUMER_DIR= -DSAMPLE= -DCPP_SAMPLE= -DGENERATOR= -DWINE_PREFIX= -DWINE_SCRIPT= [-DOBJDUMP=] -P ConsumerTest.cmake
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(run_rc "${rc}" PARENT_SCOPE)
  set(run_out "${out}" PARENT_SCOPE)
  if(NOT rc EQUAL 0 AND NOT run_may_fail)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
endfunction()

set(WINE /usr/bin/env WINEPREFIX=${WINE_PREFIX} ${WINE_SCRIPT})
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/install)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
set(installed_toolchain lib/cmake/zefrInterface/mingw-w64-x86_64.cmake)
foreach(file bin/zefrInterface.dll bin/zefrInterface.pdb bin/zefrFastFail.dll bin/zefr-dumpinfo.exe
             include/zefrInterface.h include/zefrInterface.hpp
             lib/libzefrInterface.dll.a
             lib/cmake/zefrInterface/zefrInterfaceConfig.cmake lib/cmake/zefrInterface/zefrInterfaceConfigVersion.cmake
             ${installed_toolchain})
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "the installed tree lacks ${file}")
  endif()
endforeach()

run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/build -G ${GENERATOR} -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_TOOLCHAIN_FILE=${prefix}/${installed_toolchain} -DCMAKE_PREFIX_PATH=${prefix} -DZEFR_SAMPLE_SOURCE=${SAMPLE} -DZEFR_CPP_SAMPLE_SOURCE=${CPP_SAMPLE})
if(NOT run_out MATCHES "zefrInterface [0-9]+\\.[0-9]+\\.[0-9]+ from ${prefix}")
  message(FATAL_ERROR "find_package did not report the installed package:\n${run_out}")
endif()
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
# The runtime-DLL list copies both: zefrFastFail.dll is found beside
# zefrInterface.dll at a fast-fail, and never linked.
foreach(dll zefrInterface.dll zefrFastFail.dll)
  if(NOT EXISTS ${WORK_DIR}/build/${dll})
    message(FATAL_ERROR "the consumer's build did not put ${dll} beside its program")
  endif()
endforeach()
if(OBJDUMP)
  run(${OBJDUMP} -p ${WORK_DIR}/build/zefr_c_host.exe)
  if(run_out MATCHES "DLL Name: zefrFastFail.dll")
    message(FATAL_ERROR "the consumer's program imports zefrFastFail.dll")
  endif()
endif()

# The host crashes on purpose: its exit status is the exception code.
set(dumps ${WORK_DIR}/dumps)
file(MAKE_DIRECTORY ${dumps})
string(REPLACE "/" "\\" windows_dumps "Z:${dumps}")
set(run_may_fail ON)
run(${WINE} ${WORK_DIR}/build/zefr_c_host.exe ${windows_dumps} crash)
set(run_may_fail OFF)
if(NOT run_out MATCHES "zefr c host: dump [0-9a-f-]+ \\(crash, exception 0xc0000005\\)")
  message(FATAL_ERROR "the host did not report its crash dump:\n${run_out}")
endif()

file(GLOB_RECURSE dump_files ${dumps}/*.dmp)
list(LENGTH dump_files count)
if(NOT count EQUAL 2)
  message(FATAL_ERROR "expected an on-demand and a crash dump in ${dumps}, found: ${dump_files}")
endif()
foreach(dump ${dump_files})
  string(REPLACE "/" "\\" windows_dump "Z:${dump}")
  run(${WINE} ${prefix}/bin/zefr-dumpinfo.exe ${windows_dump})
  # The report opens with the crash: what, where, and on which thread.
  if(run_out MATCHES "^EXCEPTION_ACCESS_VIOLATION \\(0xc0000005\\) writing 0x0000000000000000 at zefr_c_host\\.exe(!.+)?\\+0x[0-9a-f]+ ")
    set(crash_read ON)
  endif()
endforeach()
if(NOT crash_read)
  message(FATAL_ERROR "the installed zefr-dumpinfo found no access violation in ${dump_files}")
endif()

# The C++ host names its crash dump from the crash callback's dump id.
set(cpp_dumps ${WORK_DIR}/cpp-dumps)
file(MAKE_DIRECTORY ${cpp_dumps})
string(REPLACE "/" "\\" windows_cpp_dumps "Z:${cpp_dumps}")
set(run_may_fail ON)
run(${WINE} ${WORK_DIR}/build/zefr_cpp_host.exe ${windows_cpp_dumps})
set(run_may_fail OFF)
string(REPLACE "\r" "" cpp_out "${run_out}")
if(NOT cpp_out MATCHES "zefr demo: crash dump: ([^\n]+\\.dmp)\n")
  message(FATAL_ERROR "the C++ host did not say where its crash dump is:\n${cpp_out}")
endif()
set(cpp_crash_dump "${CMAKE_MATCH_1}")
run(${WINE} ${prefix}/bin/zefr-dumpinfo.exe ${cpp_crash_dump})
if(NOT run_out MATCHES "^EXCEPTION_ACCESS_VIOLATION \\(0xc0000005\\) writing 0x0000000000000000 at zefr_cpp_host\\.exe")
  message(FATAL_ERROR "the dump that the C++ host named, ${cpp_crash_dump}, is not its crash dump:\n${run_out}")
endif()
message(STATUS "consumer built against ${prefix}, crashed, and left a dump that zefr-dumpinfo reads")
