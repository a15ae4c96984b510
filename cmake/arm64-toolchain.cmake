# Cross build for 64-bit ARM with Debian's aarch64-linux-gnu toolchain and
# the arm64 multiarch libraries; programs run under qemu-aarch64 (no binfmt
# handler is registered for it here, so it is named).
set(CROSS_TRIPLE aarch64-linux-gnu)
set(CROSS_PROCESSOR aarch64)
set(CROSS_EMULATOR /usr/bin/qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-toolchain.cmake)
