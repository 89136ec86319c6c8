# Cross build for 32-bit ARM Linux with the hard-float ABI: Debian's
# crossbuild-essential-armhf against a sysroot made by scripts/armhf-sysroot.sh.
#   cmake -S . -B build/armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake
# Override with -DARMHF_SYSROOT=DIR and -DARMHF_PREFIX=/path/to/arm-linux-gnueabihf-
# (or the environment variables of the same names).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

foreach(setting ARMHF_SYSROOT ARMHF_PREFIX)
  if(NOT DEFINED ${setting} AND DEFINED ENV{${setting}})
    set(${setting} $ENV{${setting}})
  endif()
endforeach()
if(NOT DEFINED ARMHF_SYSROOT)
  get_filename_component(ARMHF_SYSROOT ${CMAKE_CURRENT_LIST_DIR}/../../build/armhf-sysroot ABSOLUTE)
endif()
if(NOT DEFINED ARMHF_PREFIX)
  set(ARMHF_PREFIX arm-linux-gnueabihf-)
endif()
set(ARMHF_SYSROOT ${ARMHF_SYSROOT} CACHE PATH "armhf sysroot (scripts/armhf-sysroot.sh DIR)")
set(ARMHF_PREFIX ${ARMHF_PREFIX} CACHE STRING "Cross tool prefix: ARMHF_PREFIX + gcc is the C compiler")
# try_compile projects read this file again: hand them the same settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ARMHF_SYSROOT ARMHF_PREFIX)

if(NOT EXISTS ${ARMHF_SYSROOT}/usr/lib/arm-linux-gnueabihf)
  message(FATAL_ERROR "No armhf sysroot at ${ARMHF_SYSROOT}: run scripts/armhf-sysroot.sh ${ARMHF_SYSROOT}")
endif()

set(CMAKE_C_COMPILER ${ARMHF_PREFIX}gcc)
set(CMAKE_CXX_COMPILER ${ARMHF_PREFIX}g++)
set(CMAKE_SYSROOT ${ARMHF_SYSROOT})

# Programs (compilers, code generators) from the host; headers, libraries and
# CMake packages only from the sysroot.
set(CMAKE_FIND_ROOT_PATH ${ARMHF_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(OpenCV_DIR ${ARMHF_SYSROOT}/usr/lib/arm-linux-gnueabihf/cmake/opencv4 CACHE PATH "OpenCV's CMake package in the sysroot")

# The OpenCV libraries need others (BLAS, LAPACK, ...) that the linker must find
# in the sysroot, not on the host: the sysroot has no ld.so.conf for it to read.
set(armhf_libdir ${ARMHF_SYSROOT}/usr/lib/arm-linux-gnueabihf)
set(armhf_link_flags "-Wl,-rpath-link,${ARMHF_SYSROOT}/lib/arm-linux-gnueabihf -Wl,-rpath-link,${armhf_libdir} -Wl,-rpath-link,${armhf_libdir}/blas -Wl,-rpath-link,${armhf_libdir}/lapack")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${armhf_link_flags}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${armhf_link_flags}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${armhf_link_flags}")

# Test commands that name a target run under qemu-user, with the sysroot as the
# guest's root for the loader and its libraries (-L wins over a QEMU_LD_PREFIX
# in the environment). qemu-arm-static is static, so an LD_PRELOAD meant for
# the program (the tests' software camera) is left to the guest's loader.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static -L ${ARMHF_SYSROOT})
