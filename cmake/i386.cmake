# The NAS target: a 32-bit x86 build on a 64-bit Debian machine, with the
# multilib compiler and the :i386 development packages (scripts/setup-deps --i386).
#   cmake -S . -B build-i386 --toolchain cmake/i386.cmake
# Sizes, offsets and times are 64-bit even here: large files always, 64-bit
# time_t where the C library offers it (glibc 2.34 and later).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)

set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(_tavo_m32 "-m32 -D_FILE_OFFSET_BITS=64")
execute_process(COMMAND getconf GNU_LIBC_VERSION OUTPUT_VARIABLE _tavo_glibc
  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(_tavo_glibc MATCHES "glibc ([0-9]+)\\.([0-9]+)")
  if(CMAKE_MATCH_1 GREATER 2 OR CMAKE_MATCH_2 GREATER_EQUAL 34)
    string(APPEND _tavo_m32 " -D_TIME_BITS=64")
  endif()
endif()
set(CMAKE_C_FLAGS_INIT "${_tavo_m32}")
set(CMAKE_CXX_FLAGS_INIT "${_tavo_m32}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")

# Libraries and pkg-config files of the :i386 packages, never the 64-bit ones.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(CMAKE_SYSTEM_LIBRARY_PATH /usr/lib/i386-linux-gnu /lib/i386-linux-gnu /usr/lib32)
set_property(GLOBAL PROPERTY FIND_LIBRARY_USE_LIB64_PATHS OFF)
set_property(GLOBAL PROPERTY FIND_LIBRARY_USE_LIB32_PATHS ON)
