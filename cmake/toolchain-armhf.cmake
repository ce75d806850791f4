# Cross build for 32-bit ARM (Debian's armhf: ARMv7-A, VFPv3-D16, Thumb-2, the hard-float ABI) with
# Debian's cross g++ against a sysroot unpacked from the target's Debian packages (scripts/cross
# armhf makes it in build-cross/armhf/sysroot; MORVA_SYSROOT names another). The processor is
# named as the target's `uname -m` names it; the sysroot's directory and the emulator
# (qemu-arm-static) are named by the port.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(MORVA_CROSS_NAME armhf)
set(MORVA_CROSS_QEMU arm)
set(MORVA_CROSS_TRIPLE arm-linux-gnueabihf)
set(MORVA_CROSS_MULTIARCH arm-linux-gnueabihf)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-common.cmake)
# g++ notes at every std::map of an ABI change of GCC 7.1 on ARM (-Wpsabi): nothing links code of
# an older GCC here.
string(APPEND CMAKE_CXX_FLAGS_INIT " -Wno-psabi")
