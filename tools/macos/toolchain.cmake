# Cross build for macOS from another system with zig's Clang driver, which
# carries libc++ and the macOS SDK's headers and libSystem stubs:
#
#   cmake -S . -B build-macos-arm64 \
#         -DCMAKE_TOOLCHAIN_FILE=tools/macos/toolchain.cmake \
#         -DBROX_ZIG=/path/to/zig -DBROX_MACOS_ARCH=arm64 \
#         -DBROX_MACOS_PREFIX=/path/to/libyaml-and-gtest-for-arm64
#
# tools/build-macos fetches zig, builds libyaml and GoogleTest for each
# architecture with this file and then the helper and its client.
set(CMAKE_SYSTEM_NAME Darwin)

set(BROX_ZIG "zig" CACHE FILEPATH "The zig program")
set(BROX_MACOS_ARCH "arm64" CACHE STRING "arm64 or x86_64")
set(BROX_MACOS_VERSION "11.0" CACHE STRING "Oldest macOS the programs run on")
set(BROX_MACOS_PREFIX "" CACHE PATH "Where libraries built for this target are installed")
# The checks CMake compiles while configuring read this file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES BROX_ZIG BROX_MACOS_ARCH BROX_MACOS_VERSION BROX_MACOS_PREFIX)

if(BROX_MACOS_ARCH STREQUAL "arm64")
  set(CMAKE_SYSTEM_PROCESSOR arm64)
  set(brox_zig_arch aarch64)
elseif(BROX_MACOS_ARCH STREQUAL "x86_64")
  set(CMAKE_SYSTEM_PROCESSOR x86_64)
  set(brox_zig_arch x86_64)
else()
  message(FATAL_ERROR "BROX_MACOS_ARCH must be arm64 or x86_64, not ${BROX_MACOS_ARCH}")
endif()

set(CMAKE_C_COMPILER "${BROX_ZIG}" cc)
set(CMAKE_CXX_COMPILER "${BROX_ZIG}" c++)
# Passed as --target=...; the version in it is the deployment target.
set(CMAKE_C_COMPILER_TARGET ${brox_zig_arch}-macos.${BROX_MACOS_VERSION})
set(CMAKE_CXX_COMPILER_TARGET ${brox_zig_arch}-macos.${BROX_MACOS_VERSION})
# zig has its own SDK: nothing to look up with xcrun, no -arch flags.
set(CMAKE_OSX_SYSROOT "" CACHE PATH "" FORCE)
set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "" FORCE)

# CMake wants Apple's install-name tool for Mach-O targets; LLVM has one.
find_program(CMAKE_INSTALL_NAME_TOOL NAMES install_name_tool llvm-install-name-tool
             llvm-install-name-tool-14 REQUIRED)
set(CMAKE_USER_MAKE_RULES_OVERRIDE "${CMAKE_CURRENT_LIST_DIR}/rules.cmake")

# Archives in the Mach-O (BSD) format through zig's own archiver.
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "\"${BROX_ZIG}\" ar qc <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "\"${BROX_ZIG}\" ar q <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_FINISH "\"${BROX_ZIG}\" ranlib <TARGET>")
endforeach()

# Libraries and headers come only from the target's prefix, never from the
# build machine's own /usr.
if(BROX_MACOS_PREFIX)
  set(CMAKE_FIND_ROOT_PATH "${BROX_MACOS_PREFIX}")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
