# Cross build for 32-bit ARM with Debian's arm-linux-gnueabihf toolchain and
# the armhf multiarch libraries; programs run under qemu-arm.
set(CROSS_TRIPLE arm-linux-gnueabihf)
set(CROSS_PROCESSOR arm)
set(CROSS_EMULATOR /usr/bin/qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross-toolchain.cmake)
