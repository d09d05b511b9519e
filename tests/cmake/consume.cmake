# Builds the host project of consumer/ against the project at SOURCE, either
# as its subproject (MODE subproject) or installed from the build tree BUILD
# into a prefix (MODE package), runs it, and checks what it prints.
cmake_minimum_required(VERSION 3.24)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(LAST_OUTPUT "${out}" PARENT_SCOPE)
endfunction()

cmake_host_system_information(RESULT cores QUERY NUMBER_OF_PHYSICAL_CORES)
if(cores LESS 2)
  set(cores 2)
endif()
file(REMOVE_RECURSE ${WORK})
set(options -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=RelWithDebInfo)
if(MODE STREQUAL "subproject")
  list(APPEND options -DKV_CONSUMER_SUBPROJECT=ON -DBRINDLE_SOURCE_DIR=${SOURCE})
else()
  run(${CMAKE_COMMAND} --install ${BUILD} --prefix ${WORK}/prefix)
  foreach(installed bin/brindle bin/igkit include/misc/log.h include/3d/instance_group.h
      share/man/man1/brindle.1 share/man/man1/igkit.1 ${MODULE})
    if(NOT EXISTS ${WORK}/prefix/${installed})
      message(FATAL_ERROR "not installed: ${installed}")
    endif()
  endforeach()
  list(APPEND options -DCMAKE_PREFIX_PATH=${WORK}/prefix)
endif()
run(${CMAKE_COMMAND} -S ${SOURCE}/tests/cmake/consumer -B ${WORK}/build ${options})
run(${CMAKE_COMMAND} --build ${WORK}/build -j ${cores})
run(${WORK}/build/consumer)
# The report texts show the library's own source paths, also from a host.
if(NOT LAST_OUTPUT MATCHES "^shapes 2 tree.shape rock.shape\n" OR NOT LAST_OUTPUT MATCHES "\nwarning from misc/common.cpp\n")
  message(FATAL_ERROR "unexpected output:\n${LAST_OUTPUT}")
endif()
message(STATUS "consumer (${MODE}): ${LAST_OUTPUT}")
