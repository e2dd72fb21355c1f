# The board's libraries: 32-bit ARM Linux, hard-float (Debian's armhf),
# with Debian's cross toolchain (g++-arm-linux-gnueabihf), for the ARMv6
# baseline in ARM state: code that every board of the family runs, called
# with the board's calling convention (floating-point arguments in VFP
# registers). Only our own objects are built so: the toolchain's libraries
# are ARMv7, and none of them may come in.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(LANCEUR_BOARD_TRIPLET arm-linux-gnueabihf)
set(LANCEUR_BOARD_SYSROOT /usr/${LANCEUR_BOARD_TRIPLET})

set(CMAKE_C_COMPILER ${LANCEUR_BOARD_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${LANCEUR_BOARD_TRIPLET}-g++)

set(CMAKE_FIND_ROOT_PATH ${LANCEUR_BOARD_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_C_FLAGS_INIT "-march=armv6+fp -marm")
set(CMAKE_CXX_FLAGS_INIT "-march=armv6+fp -marm")
