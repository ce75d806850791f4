# Cross build for aarch64 with Debian's cross g++ against a sysroot unpacked from the target's Debian
# packages (scripts/cross aarch64 makes it in build-cross/aarch64/sysroot; MORVA_SYSROOT names another).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(MORVA_CROSS_TRIPLE aarch64-linux-gnu)
set(MORVA_CROSS_MULTIARCH aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-common.cmake)
