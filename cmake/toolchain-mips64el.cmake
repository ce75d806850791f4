# Cross build for mips64el with Debian's cross g++ against a sysroot unpacked from the target's Debian
# packages (scripts/cross mips64el makes it in build-cross/mips64el/sysroot; MORVA_SYSROOT names another).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips64el)
set(MORVA_CROSS_TRIPLE mips64el-linux-gnuabi64)
set(MORVA_CROSS_MULTIARCH mips64el-linux-gnuabi64)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-common.cmake)
