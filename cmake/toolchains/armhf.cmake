# The board: 32-bit ARM Linux, hard-float (Debian's armhf), with Debian's
# cross toolchain (g++-arm-linux-gnueabihf). Programs built for it, the
# tests among them, run here under qemu-arm (qemu-user).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(IHM_ARMHF_TRIPLET arm-linux-gnueabihf)
set(IHM_ARMHF_SYSROOT /usr/${IHM_ARMHF_TRIPLET})

set(CMAKE_C_COMPILER ${IHM_ARMHF_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${IHM_ARMHF_TRIPLET}-g++)

set(CMAKE_FIND_ROOT_PATH ${IHM_ARMHF_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -L lets the dynamically linked test programs find the board's libraries.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L ${IHM_ARMHF_SYSROOT})
