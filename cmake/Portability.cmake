# 32-bit glibc targets: 64-bit file offsets and inode numbers. Without them readdir and stat fail
# with EOVERFLOW on filesystems with large inode numbers. Bionic's dirent and stat are 64-bit on
# every ABI already.
if(CMAKE_SIZEOF_VOID_P EQUAL 4 AND NOT ANDROID)
  add_compile_definitions(_FILE_OFFSET_BITS=64)
endif()
