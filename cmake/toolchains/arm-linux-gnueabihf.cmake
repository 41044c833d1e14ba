# Debian's cross compilers for arm-linux-gnueabihf (g++-arm-linux-gnueabihf). Test binaries run under
# qemu-arm straight, without -L: they use the target's multiarch loader and libraries that
# scripts/install-deps.sh installs, never the cross package's copies.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
find_program(TALVIXID_QEMU qemu-arm)
if(TALVIXID_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TALVIXID_QEMU})
endif()
# Libraries, headers and packages come from CMAKE_FIND_ROOT_PATH (the dependency prefix, and /
# for the target's multiarch test packages); programs from the build machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
