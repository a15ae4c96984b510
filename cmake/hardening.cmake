# What the device build gives every binary, given here to every target of a
# plain build, host and armhf: stack protector, FORTIFY, PIE executables, full
# RELRO with immediate binding, a non-executable stack. The sanitizer and fuzz
# builds leave out FORTIFY, whose checked string functions the sanitizers'
# own interceptors replace.
#
# Reproducible output: no absolute path of the source or build folder reaches
# a binary (debug info, __FILE__), and RUNPATHs are relative to $ORIGIN, so two
# clean clones built in two folders give byte-identical deliverables.
#
# Every program and test lives one folder below lib/, so one relative RUNPATH
# serves the build tree and an install alike. It is linked in as it stays
# (CMake would otherwise pad it with an empty entry, the current folder, to
# leave room for a rewrite at install); the device image drops it.

include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)

add_compile_options(-fstack-protector-strong)
if(NOT SANITIZE AND NOT FUZZ)
  # FORTIFY needs optimisation to see buffer sizes; Debug builds are -O0.
  add_compile_options($<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
endif()
add_link_options(-Wl,-z,relro,-z,now -Wl,-z,noexecstack)
# A 64-bit ARM device's kernel may run with 16 KB pages: its files align their
# segments to 16 KB, which loads on 4 KB page kernels alike, where the
# linker's default of 64 KB would pad each file by tens of KB.
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  set(VANTOR_SEGMENT_ALIGN 16384)
  add_link_options(-Wl,-z,max-page-size=${VANTOR_SEGMENT_ALIGN})
endif()

# The later map wins where both match: the build folder may lie inside the
# source folder.
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=
                    -ffile-prefix-map=${CMAKE_BINARY_DIR}/=build/)
set(CMAKE_BUILD_WITH_INSTALL_RPATH ON)
set(CMAKE_INSTALL_RPATH "$ORIGIN/../lib")
