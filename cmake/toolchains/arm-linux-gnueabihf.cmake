# Cross build for 32-bit ARM Linux with the hard-float ABI (Debian's armhf):
# Debian's crossbuild-essential-armhf against a sysroot made by
# scripts/sysroot.sh RELEASE armhf DIR.
#   cmake -S . -B build/armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake -DARMHF_SYSROOT=DIR
# Override the tools with -DARMHF_PREFIX=/path/to/arm-linux-gnueabihf-
# (or the environment variables of the same names).
set(cross_triplet arm-linux-gnueabihf)
set(cross_processor arm)
set(cross_emulator qemu-arm-static)
set(cross_name ARMHF)
set(cross_arch armhf)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
