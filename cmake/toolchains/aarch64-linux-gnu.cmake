# Cross build for 64-bit ARM Linux (Debian's arm64): Debian's
# crossbuild-essential-arm64 against a sysroot made by
# scripts/sysroot.sh RELEASE arm64 DIR.
#   cmake -S . -B build/arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake -DARM64_SYSROOT=DIR
# Override the tools with -DARM64_PREFIX=/path/to/aarch64-linux-gnu-
# (or the environment variables of the same names).
set(cross_triplet aarch64-linux-gnu)
set(cross_processor aarch64)
set(cross_emulator qemu-aarch64-static)
set(cross_name ARM64)
set(cross_arch arm64)
# The arm64 C library has no access() system call and checks files with
# faccessat, which qemu-user does not look up in the sysroot (-L): Qt would
# find no plugin folder and open no window.
set(cross_qt_plugins_by_host_path ON)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
