# Toolchain file for the 32-bit x86 build on a 64-bit Debian host with gcc-multilib and the
# i386 -dev packages installed (dpkg --add-architecture i386).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT -m32)
set(CMAKE_CXX_FLAGS_INIT -m32)
set(CMAKE_EXE_LINKER_FLAGS_INIT -m32)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -m32)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -m32)

# Debian keeps the i386 libraries, CMake packages and pkg-config files under the multiarch
# triplet.
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# pkg-config looks only there, after the directories the caller named in PKG_CONFIG_LIBDIR
# (a 32-bit GStreamer 0.10 core installed elsewhere, say), which are kept. CMake reads this file
# more than once, so a directory already in the list is not added again.
string(REPLACE ":" ";" pkg_config_dirs "$ENV{PKG_CONFIG_LIBDIR}")
foreach(dir /usr/lib/i386-linux-gnu/pkgconfig /usr/share/pkgconfig)
  list(FIND pkg_config_dirs ${dir} found)
  if(found EQUAL -1)
    list(APPEND pkg_config_dirs ${dir})
  endif()
endforeach()
string(REPLACE ";" ":" pkg_config_dirs "${pkg_config_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${pkg_config_dirs}")

# The test programs run natively on an x86_64 kernel.
set(CMAKE_CROSSCOMPILING_EMULATOR "")
