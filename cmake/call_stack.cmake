# Call stacks and fault reports: libdw reads modules, symbols and source
# lines, libunwind walks the stack (misc/os_stack_posix.cpp).
find_package(PkgConfig REQUIRED)
pkg_check_modules(KV_CALL_STACK REQUIRED IMPORTED_TARGET libdw libunwind)
# libunwind also exports the _Unwind_* entry points of C++ exception
# handling; the compiler's own unwinder is linked ahead of it so that
# exceptions keep going through it.
target_link_libraries(kvmisc PUBLIC gcc_s PkgConfig::KV_CALL_STACK)
