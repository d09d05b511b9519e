# Link options of the project's executables (brindle, igkit), gathered here so
# that each tool's CMakeLists calls one function.
include_guard(GLOBAL)

# The C++ runtime is linked into the executable: resolving the symbols of the
# shared libstdc++ is most of a small run's start-up. Only the executables
# change; the libraries keep the shared runtime of the host program that links
# them. The report window module (libkvreport.so) then brings the shared
# runtime along when it is loaded: its interface (misc/report_window.h) passes
# only C types and function pointers, so nothing allocated, thrown or typed by
# one runtime reaches the other. The sanitizer and fuzzing builds keep the
# shared runtime, whose allocation and C++ entry points their runtimes take
# over.
#
# The allocator (cmake/tool_allocator.cmake) is linked in here as well.
function(kv_tool_link_options target)
  if(NOT KV_SANITIZE AND NOT KV_FUZZ)
    target_link_options(${target} PRIVATE -static-libstdc++)
  endif()
  kv_tool_allocator(${target})
endfunction()
