#!/bin/sh
# Runs a program under valgrind's memcheck, as a test's TARGET_EMULATOR or in
# front of a test program: its status, or 99 when memcheck found an invalid
# access or a leak (memory no pointer reaches any more). Given "-0 NAME" (the
# name an emulator gives the program), the program is found by that name
# through PATH, so that it sees it as its own.
if [ "${1-}" = -0 ]; then
    name=$2 program=$3
    shift 3
    if [ "${program##*/}" = "$name" ]; then
        PATH=$(dirname "$program"):$PATH
        program=$name
    fi
    set -- "$program" "$@"
fi
exec valgrind --quiet --error-exitcode=99 --leak-check=full \
    --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect \
    --suppressions="$(dirname "$0")/memcheck.supp" "$@"
