# Cross build for loongarch64 with the GCC that scripts/loongarch-toolchain builds from Debian's
# source packages, against the sysroot it makes beside it (glibc and the agent's libraries in
# lib64, as that toolchain lays them out). scripts/cross loongarch64 puts the compiler on PATH and
# links build-cross/loongarch64/sysroot to that sysroot; MORVA_SYSROOT names another.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR loongarch64)
set(MORVA_CROSS_TRIPLE loongarch64-linux-gnu)
set(MORVA_CROSS_MULTIARCH loongarch64-linux-gnu)
set(MORVA_CROSS_LIBDIR lib64)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-common.cmake)
