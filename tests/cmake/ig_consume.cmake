# Installs the build tree BUILD of the project at SOURCE into a prefix under
# WORK, builds the host program of ig_consumer/ against it with
# find_package(brindle COMPONENTS ig), and runs it on samples and on damaged
# groups: its lines, its JSON (the same as igkit dump's), its errors, and no
# log.log where it runs. The README shows ig_consumer/main.cpp: the two must
# be the same text.
cmake_minimum_required(VERSION 3.24)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
endfunction()

function(expect_equal what got wanted)
  if(NOT got STREQUAL wanted)
    message(FATAL_ERROR "${what}:\n--- got\n${got}\n--- wanted\n${wanted}")
  endif()
endfunction()

# The README's code block of the section on C++ hosts.
file(READ ${SOURCE}/README.md readme)
string(FIND "${readme}" "## A C++ host of the format library" at)
if(at LESS 0)
  message(FATAL_ERROR "README.md has no section \"A C++ host of the format library\"")
endif()
string(SUBSTRING "${readme}" ${at} -1 section)
string(FIND "${section}" "```cpp\n" begin)
if(begin LESS 0)
  message(FATAL_ERROR "README.md: the section on C++ hosts has no cpp code block")
endif()
math(EXPR begin "${begin} + 7")
string(SUBSTRING "${section}" ${begin} -1 section)
string(FIND "${section}" "\n```" end)
math(EXPR end "${end} + 1")
string(SUBSTRING "${section}" 0 ${end} shown)
file(READ ${SOURCE}/tests/cmake/ig_consumer/main.cpp main)
expect_equal("README.md's code block and tests/cmake/ig_consumer/main.cpp" "${shown}" "${main}")

cmake_host_system_information(RESULT cores QUERY NUMBER_OF_PHYSICAL_CORES)
if(cores LESS 2)
  set(cores 2)
endif()
file(REMOVE_RECURSE ${WORK})
set(prefix ${WORK}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix})
foreach(installed include/ig/host.h lib/cmake/brindle/kvigTargets.cmake)
  if(NOT EXISTS ${prefix}/${installed})
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()
# The installed headers build in a host that asks for every warning.
run(${CMAKE_COMMAND} -S ${SOURCE}/tests/cmake/ig_consumer -B ${WORK}/build -DCMAKE_CXX_COMPILER=${CXX}
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_PREFIX_PATH=${prefix} "-DCMAKE_CXX_FLAGS=-Wall -Wextra -Wpedantic -Werror")
run(${CMAKE_COMMAND} --build ${WORK}/build -j ${cores})
set(consumer ${WORK}/build/ig_consumer)
set(igkit ${prefix}/bin/igkit)

# The inputs: a group cut inside an instance name, a file that is no group,
# and the village with one scale flattened, built by the installed igkit.
set(run_dir ${WORK}/run)
file(MAKE_DIRECTORY ${run_dir})
execute_process(COMMAND head -c 7000 ${SOURCE}/samples/village.ig OUTPUT_FILE ${run_dir}/cut.ig RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot cut the village")
endif()
file(READ ${SOURCE}/samples/village.json village)
set(scale "\"scale\": [1.0, 1.0, 1.0]")
string(FIND "${village}" "${scale}" first)
string(LENGTH "${scale}" length)
math(EXPR after "${first} + ${length}")
string(SUBSTRING "${village}" 0 ${first} head)
string(SUBSTRING "${village}" ${after} -1 tail)
file(WRITE ${run_dir}/flat.json "${head}\"scale\": [1.0, 0.0, 1.0]${tail}")
run(${igkit} build ${run_dir}/flat.json -o ${run_dir}/flat.ig)

# Runs the consumer in run_dir on its arguments; out, err and rc are set in
# the caller, and the run must leave no log.log.
function(consume)
  execute_process(COMMAND ${consumer} ${ARGN} WORKING_DIRECTORY ${run_dir}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(EXISTS ${run_dir}/log.log)
    message(FATAL_ERROR "ig_consumer ${ARGN} wrote log.log:\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
  set(rc "${rc}" PARENT_SCOPE)
  # The JSON on standard output is shown by its size only.
  string(FIND "${out}" "\n{" json)
  set(shown "${out}")
  if(json GREATER_EQUAL 0)
    string(LENGTH "${out}" size)
    math(EXPR json "${json} + 1")
    math(EXPR size "${size} - ${json}")
    string(SUBSTRING "${out}" 0 ${json} shown)
    string(APPEND shown "(${size} bytes of JSON)\n")
  endif()
  message(STATUS "ig_consumer ${ARGN}: status ${rc}\n${shown}${err}")
endfunction()

set(samples ${SOURCE}/samples)
consume(${samples}/village.ig ${run_dir}/village.json)
expect_equal("village.ig: status" "${rc}" "0")
expect_equal("village.ig: output" "${out}${err}" "instances 50\n")
run(${igkit} dump ${samples}/village.ig -o ${run_dir}/dump.json)
file(READ ${run_dir}/village.json written)
file(READ ${run_dir}/dump.json dumped)
expect_equal("village.ig: the JSON written and igkit dump's" "${written}" "${dumped}")

# Without a second argument the JSON follows on standard output.
foreach(version 0 5)
  consume(${samples}/old/v${version}.ig)
  run(${igkit} dump ${samples}/old/v${version}.ig -o ${run_dir}/v${version}.json)
  file(READ ${run_dir}/v${version}.json dumped)
  expect_equal("old/v${version}.ig: status" "${rc}" "0")
  expect_equal("old/v${version}.ig: output" "${out}${err}" "instances 3\n${dumped}")
endforeach()

consume(${run_dir}/flat.ig ${run_dir}/flat_out.json)
expect_equal("flat.ig: status" "${rc}" "0")
if(NOT out MATCHES "^instances 50\n${run_dir}/flat.ig:[0-9]+: warning IG113: [^\n]+ \\[instances\\[0\\]\\.scale\\]\n$"
   OR NOT err STREQUAL "")
  message(FATAL_ERROR "flat.ig: unexpected output:\n${out}${err}")
endif()

foreach(case
    "cut.ig|IG006: string length 18 is more than the 12 bytes left can hold [instances[47].name]"
    "flat.json|IG002: not an instance group: the file does not start with \"GRPT\""
    "missing.ig|IG001: cannot read the file: No such file or directory")
  string(FIND "${case}" "|" bar)
  string(SUBSTRING "${case}" 0 ${bar} file)
  math(EXPR bar "${bar} + 1")
  string(SUBSTRING "${case}" ${bar} -1 text)
  consume(${file} out.json)
  expect_equal("${file}: status" "${rc}" "65")
  expect_equal("${file}: standard output" "${out}" "")
  expect_equal("${file}: standard error" "${err}" "${file}: ${text}\n")
  if(EXISTS ${run_dir}/out.json)
    message(FATAL_ERROR "${file}: a JSON file was written")
  endif()
endforeach()
