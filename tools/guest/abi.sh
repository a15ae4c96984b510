# shellcheck shell=bash disable=SC2034
# What the guest pieces share: the ARM ABIs' names and the guest machine of
# each. Sourced by arm-vm.sh, fetch.sh and stage.sh.

triple() { if [ "$1" = arm64 ]; then echo aarch64-linux-gnu; else echo arm-linux-gnueabihf; fi; }
loader_of() { if [ "$1" = arm64 ]; then echo ld-linux-aarch64.so.1; else echo ld-linux-armhf.so.3; fi; }
is_elf() { [ "$(head -c 4 "$1" 2>/dev/null)" = $'\x7fELF' ]; }
# The ABI of an ARM ELF file, from its class; empty for any other file.
elf_abi() {
    [ -f "$1" ] && is_elf "$1" || return 0
    case "$(od -An -j4 -N1 -tu1 "$1" | tr -d ' ')" in 1) echo armhf ;; 2) echo arm64 ;; esac
}

note() { echo "arm-vm: $*" >&2; }
die() {
    note "$*"
    exit 1
}

# The guest machine of ABI $1: the kernel package, qemu and its machine
# options (the device tree is dumped from the same options), the folder of
# the ABI's build in the guest.
set_machine() {
    case "$1" in
    armhf)
        KERNEL_PACKAGE=linux-image-armmp QEMU=qemu-system-arm HOME_DIR=/vantor
        MACHINE=(-M virt -cpu cortex-a15 -smp 1 -m 512 -nic none)
        ;;
    arm64)
        # /vantor64, with /vantor a link to it, beside the 32-bit /vantor32.
        KERNEL_PACKAGE=linux-image-arm64 QEMU=qemu-system-aarch64 HOME_DIR=/vantor64
        MACHINE=(-M virt -cpu cortex-a53 -smp 1 -m 512 -nic none)
        ;;
    *) die "no guest machine for ABI '$1'" ;;
    esac
    # The crypto self-tests would take a few seconds of every boot.
    KERNEL_ARGS="console=ttyAMA0 panic=-1 quiet loglevel=3 cryptomgr.notests rdinit=/init"
}
