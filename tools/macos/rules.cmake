# Read after CMake's own rules for the target: zig's linker takes no -v, which
# CMake's rules for Clang on Apple systems pass while probing the compiler.
set(CMAKE_C_VERBOSE_FLAG "-v")
set(CMAKE_CXX_VERBOSE_FLAG "-v")
