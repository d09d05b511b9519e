# The memory allocator of the tools' executables: a process-wide choice made
# when they are linked, not a part of the libraries (a host program keeps
# its own allocator). mimalloc (Debian libmimalloc-dev) serves the many small
# blocks of a loaded group (a string and a vector per instance) in far fewer
# instructions than the C library's allocator, and with less memory. The
# sanitizer and fuzzing builds keep the sanitizers' allocator.
set(KV_TOOL_ALLOCATOR "auto" CACHE STRING "Allocator of the tools: auto (mimalloc when found), mimalloc or system")
set_property(CACHE KV_TOOL_ALLOCATOR PROPERTY STRINGS auto mimalloc system)

set(KV_TOOL_MIMALLOC "")
if(NOT KV_TOOL_ALLOCATOR STREQUAL "system" AND NOT KV_SANITIZE AND NOT KV_FUZZ)
  find_library(KV_MIMALLOC_LIBRARY NAMES mimalloc)
  if(KV_MIMALLOC_LIBRARY)
    set(KV_TOOL_MIMALLOC "${KV_MIMALLOC_LIBRARY}")
  elseif(KV_TOOL_ALLOCATOR STREQUAL "mimalloc")
    message(FATAL_ERROR "KV_TOOL_ALLOCATOR is mimalloc, but libmimalloc is not found")
  endif()
endif()
if(KV_TOOL_MIMALLOC)
  message(STATUS "The tools allocate with ${KV_TOOL_MIMALLOC}")
else()
  message(STATUS "The tools allocate with the C library's allocator")
endif()

# Links the allocator into an executable. Its malloc takes the place of the C
# library's for the whole process by coming first in the search order. The
# executable's own operator new (tools/allocator) raises std::bad_alloc where
# the allocator's would end the process, and keeps the allocator quiet.
function(kv_tool_allocator target)
  if(KV_TOOL_MIMALLOC)
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tools/allocator/tool_allocator.cpp)
    target_link_libraries(${target} PRIVATE "-Wl,--push-state,--no-as-needed" "${KV_TOOL_MIMALLOC}"
      "-Wl,--pop-state")
  endif()
endfunction()
