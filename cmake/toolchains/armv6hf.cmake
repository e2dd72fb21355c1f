# The board's libraries: 32-bit ARM Linux, hard-float (Debian's armhf),
# with Debian's cross toolchain (g++-arm-linux-gnueabihf), for the ARMv6
# baseline in ARM state: code that every board of the family runs, called
# with the board's calling convention (floating-point arguments in VFP
# registers). Only our own objects are built so: the toolchain's libraries
# are ARMv7, and none of them may come in.
set(cross_triplet arm-linux-gnueabihf)
include("${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake")

set(CMAKE_C_FLAGS_INIT "-march=armv6+fp -marm")
set(CMAKE_CXX_FLAGS_INIT "-march=armv6+fp -marm")
