# Proves that the build holds includes to the layer order. Run by CTest as
#   cmake -DCONFIG=<generated roots file> -DSOURCE_DIR=<source tree> -DWORK_DIR=<scratch> -P includes_test.cmake
# The roots file sets CXX, LAYERS and, for every module and for the reference server, the include
# roots and definitions its target compiles with (ROOTS_<name>, DEFINES_<name>).
#
# For every module it compiles two probes with that module's own flags: one that includes a header
# of each module at or below it, which must compile, and one that includes a header of the module
# just above, which must fail on that very include. The reference server may see base, log and
# utils, and not file_do. Last, every quoted include under src/ must start from the src root with a
# module folder, so that no "../" path walks around the rule.
cmake_minimum_required(VERSION 3.25)
include(${CONFIG})

# One small header of each module that compiles on its own.
set(PROBE_base base/uniqueFd.hpp)
set(PROBE_log log/log.hpp)
set(PROBE_utils utils/runEvery.hpp)
set(PROBE_file_do file_do/file.hpp)
set(PROBE_softwareControl softwareControl/process.hpp)
set(PROBE_selfServiceManage selfServiceManage/origins.hpp)
set(PROBE_main main/startup.hpp)

set(failures 0)
file(MAKE_DIRECTORY ${WORK_DIR})

# compile(<name> <flags owner> <expect: PASS|FAIL> <headers>...)
function(compile name owner expect)
  set(text "")
  foreach(header IN LISTS ARGN)
    if(NOT EXISTS ${SOURCE_DIR}/src/${header})
      message(SEND_ERROR "probe header src/${header} is gone: pick another one in includes_test.cmake")
    endif()
    string(APPEND text "#include \"${header}\"\n")
  endforeach()
  set(probe ${WORK_DIR}/${name}.cpp)
  file(WRITE ${probe} "${text}")
  set(flags -std=c++23 -fsyntax-only)
  foreach(root IN LISTS ROOTS_${owner})
    list(APPEND flags -I${root})
  endforeach()
  foreach(define IN LISTS DEFINES_${owner})
    list(APPEND flags -D${define})
  endforeach()
  execute_process(COMMAND ${CXX} ${flags} ${probe} RESULT_VARIABLE result ERROR_VARIABLE errors OUTPUT_QUIET)
  if(expect STREQUAL "PASS" AND NOT result EQUAL 0)
    message(SEND_ERROR "${name}: ${owner} cannot include what lies below it:\n${errors}")
  elseif(expect STREQUAL "FAIL")
    list(GET ARGN 0 header)
    if(result EQUAL 0)
      message(SEND_ERROR "${name}: ${owner} may include ${header}, which lies above it")
    elseif(NOT errors MATCHES "${header}: No such file or directory")
      message(SEND_ERROR "${name}: the probe failed, but not on ${header}:\n${errors}")
    endif()
  endif()
endfunction()

set(seen "")
set(previous "")
foreach(module IN LISTS LAYERS)
  list(APPEND seen ${PROBE_${module}})
  compile(${module}_sees_below ${module} PASS ${seen})
  if(previous)
    compile(${previous}_sees_${module} ${previous} FAIL ${PROBE_${module}})
  endif()
  set(previous ${module})
endforeach()

compile(devserver_sees_helpers devserver PASS ${PROBE_base} ${PROBE_log} ${PROBE_utils})
compile(devserver_sees_file_do devserver FAIL ${PROBE_file_do})

list(JOIN LAYERS "|" modules)
file(GLOB_RECURSE sources ${SOURCE_DIR}/src/*.cpp ${SOURCE_DIR}/src/*.hpp)
foreach(source IN LISTS sources)
  file(STRINGS ${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS includes)
    if(NOT line MATCHES "\"(${modules})/[^.]")
      file(RELATIVE_PATH shown ${SOURCE_DIR} ${source})
      message(SEND_ERROR "${shown}: ${line}: write includes from the src root (\"module/unit.hpp\")")
    endif()
  endforeach()
endforeach()
