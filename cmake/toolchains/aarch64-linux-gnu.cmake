# Debian's cross compilers for aarch64-linux-gnu (g++-aarch64-linux-gnu). Test binaries run under
# qemu-aarch64 straight, without -L: they use the target's multiarch loader and libraries that
# scripts/install-deps.sh installs, never the cross package's copies.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
find_program(TALVIXID_QEMU qemu-aarch64)
if(TALVIXID_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TALVIXID_QEMU})
endif()
# Libraries, headers and packages come from CMAKE_FIND_ROOT_PATH (the dependency prefix, and /
# for the target's multiarch test packages); programs from the build machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
