# The part of the cross toolchain files that every target shares; each file sets
# CMAKE_SYSTEM_PROCESSOR, MORVA_CROSS_TRIPLE (the compiler's prefix) and MORVA_CROSS_MULTIARCH
# (Debian's library directory name) and includes this. A sysroot that keeps its libraries
# elsewhere than Debian's lib/MULTIARCH names that directory in MORVA_CROSS_LIBDIR (lib64). Where
# the processor's name is not that of scripts/cross's argument (armv7l for armhf), MORVA_CROSS_NAME
# names build-cross/NAME, and MORVA_CROSS_QEMU the emulator (qemu-arm-static).
if(NOT DEFINED MORVA_CROSS_LIBDIR)
  set(MORVA_CROSS_LIBDIR lib/${MORVA_CROSS_MULTIARCH})
endif()
if(NOT DEFINED MORVA_CROSS_NAME)
  set(MORVA_CROSS_NAME ${CMAKE_SYSTEM_PROCESSOR})
endif()
if(NOT DEFINED MORVA_CROSS_QEMU)
  set(MORVA_CROSS_QEMU ${CMAKE_SYSTEM_PROCESSOR})
endif()
if(DEFINED ENV{MORVA_SYSROOT})
  set(MORVA_SYSROOT $ENV{MORVA_SYSROOT})
else()
  get_filename_component(MORVA_SYSROOT ${CMAKE_CURRENT_LIST_DIR}/../build-cross/${MORVA_CROSS_NAME}/sysroot ABSOLUTE)
endif()
# try_compile projects see this file anew; hand the sysroot on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MORVA_SYSROOT)

set(CMAKE_C_COMPILER ${MORVA_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${MORVA_CROSS_TRIPLE}-g++)
set(CMAKE_SYSROOT ${MORVA_SYSROOT})

# Look for libraries, headers and CMake packages in the sysroot only, for programs on the host.
set(CMAKE_FIND_ROOT_PATH ${MORVA_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the target's .pc files and prefixes their paths with the sysroot.
set(ENV{PKG_CONFIG_DIR} "")
set(ENV{PKG_CONFIG_LIBDIR} "${MORVA_SYSROOT}/usr/${MORVA_CROSS_LIBDIR}/pkgconfig:${MORVA_SYSROOT}/usr/share/pkgconfig:${MORVA_SYSROOT}/usr/lib/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${MORVA_SYSROOT})

# The libraries that the sysroot's libraries need in turn are found there as well.
foreach(dir ${MORVA_CROSS_LIBDIR} usr/${MORVA_CROSS_LIBDIR})
  string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,-rpath-link,${MORVA_SYSROOT}/${dir}")
  string(APPEND CMAKE_SHARED_LINKER_FLAGS_INIT " -Wl,-rpath-link,${MORVA_SYSROOT}/${dir}")
endforeach()

# Tests and gtest_discover_tests run the target's programs through qemu user emulation.
find_program(MORVA_QEMU qemu-${MORVA_CROSS_QEMU}-static
             HINTS ${CMAKE_CURRENT_LIST_DIR}/../build-cross/qemu/usr/bin)
if(MORVA_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${MORVA_QEMU} -L ${MORVA_SYSROOT})
endif()
