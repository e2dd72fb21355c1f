# The board: 32-bit ARM Linux on any Raspberry Pi, the ARMv6 ones (ARM1176:
# Pi 1, Zero) included. Debian's armhf libraries are ARMv7 (Thumb-2, NEON)
# and no Debian package has a hard-float C library for ARMv6, so the board's
# programs are built with Debian's armel toolchain (g++-arm-linux-gnueabi),
# whose C library and libgcc are ARMv5TE, soft-float. Programs built for it,
# the tests among them, run here under qemu-arm (qemu-user).
set(cross_triplet arm-linux-gnueabi)
include("${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake")

# The client itself, and the C programs the bench compares it with, are
# ARMv6 code with VFP (the ARM1176's VFPv2). softfp keeps the soft-float
# calling convention of armel's libraries, so they link with them; the
# client uses no floating point anyway. Everything else (the tests, the
# stand-in) keeps armel's ARMv5TE: armel's libstdc++ was built for a core
# without lock-free atomics, so it lacks the futex members of
# std::__atomic_futex_unsigned_base that std::future calls when its
# headers are compiled for ARMv6, and such programs do not link.
set(IHM_CLIENT_ARCH_FLAGS -march=armv6 -marm -mfpu=vfp -mfloat-abi=softfp CACHE STRING
    "Target flags of the client and of the bench's C programs")

# The lowest core of the board: the whole suite runs on it. -L lets the
# dynamically linked test programs find the board's libraries.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -cpu arm1176 -L ${cross_sysroot})
