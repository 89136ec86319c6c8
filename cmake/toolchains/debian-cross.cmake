# What the cross builds for Debian's ARM architectures share: Debian's cross
# compiler (crossbuild-essential-ARCH) against a sysroot made by
# scripts/sysroot.sh. Included by the file of each architecture, which sets
# cross_triplet (arm-linux-gnueabihf), cross_processor (arm), cross_emulator
# (qemu-arm-static), cross_arch (armhf) and cross_name (ARMHF), the prefix of
# its two settings:
# NAME_SYSROOT and NAME_PREFIX, given with -D or as environment variables.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${cross_processor})

foreach(setting ${cross_name}_SYSROOT ${cross_name}_PREFIX)
  if(NOT DEFINED ${setting} AND DEFINED ENV{${setting}})
    set(${setting} $ENV{${setting}})
  endif()
endforeach()
if(NOT DEFINED ${cross_name}_SYSROOT)
  get_filename_component(${cross_name}_SYSROOT ${CMAKE_CURRENT_LIST_DIR}/../../build/${cross_arch}-sysroot ABSOLUTE)
endif()
if(NOT DEFINED ${cross_name}_PREFIX)
  set(${cross_name}_PREFIX ${cross_triplet}-)
endif()
set(${cross_name}_SYSROOT ${${cross_name}_SYSROOT} CACHE PATH "sysroot (scripts/sysroot.sh RELEASE ARCH DIR)")
set(${cross_name}_PREFIX ${${cross_name}_PREFIX} CACHE STRING "Cross tool prefix: it + gcc is the C compiler")
# try_compile projects read this file again: hand them the same settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ${cross_name}_SYSROOT ${cross_name}_PREFIX)
set(cross_sysroot ${${cross_name}_SYSROOT})

if(NOT EXISTS ${cross_sysroot}/usr/lib/${cross_triplet})
  message(FATAL_ERROR "No ${cross_triplet} sysroot at ${cross_sysroot}: run scripts/sysroot.sh RELEASE ARCH ${cross_sysroot}")
endif()

set(CMAKE_C_COMPILER ${${cross_name}_PREFIX}gcc)
set(CMAKE_CXX_COMPILER ${${cross_name}_PREFIX}g++)
set(CMAKE_SYSROOT ${cross_sysroot})

# Programs (compilers, code generators) from the host; headers, libraries and
# CMake packages only from the sysroot.
set(CMAKE_FIND_ROOT_PATH ${cross_sysroot})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(OpenCV_DIR ${cross_sysroot}/usr/lib/${cross_triplet}/cmake/opencv4 CACHE PATH "OpenCV's CMake package in the sysroot")

# The OpenCV libraries need others (BLAS, LAPACK, ...) that the linker must find
# in the sysroot, not on the host: the sysroot has no ld.so.conf for it to read.
set(cross_libdir ${cross_sysroot}/usr/lib/${cross_triplet})
set(cross_link_flags "-Wl,-rpath-link,${cross_sysroot}/lib/${cross_triplet} -Wl,-rpath-link,${cross_libdir} -Wl,-rpath-link,${cross_libdir}/blas -Wl,-rpath-link,${cross_libdir}/lapack")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${cross_link_flags}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${cross_link_flags}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${cross_link_flags}")

# Test commands that name a target run under qemu-user, with the sysroot as the
# guest's root for the loader and its libraries (-L wins over a QEMU_LD_PREFIX
# in the environment). qemu-user-static is static, so an LD_PRELOAD meant for
# the program (the tests' software camera) is left to the guest's loader.
set(CMAKE_CROSSCOMPILING_EMULATOR ${cross_emulator} -L ${cross_sysroot})
# Where the guest checks files in ways the emulator does not map into the
# sysroot (cross_qt_plugins_by_host_path), Qt gets the sysroot's own plugin
# folder by its path here: the same plugins as the board's.
if(cross_qt_plugins_by_host_path)
  list(APPEND CMAKE_CROSSCOMPILING_EMULATOR -E QT_PLUGIN_PATH=${cross_libdir}/qt5/plugins)
endif()
