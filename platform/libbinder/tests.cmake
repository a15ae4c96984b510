# The stand-in Binder library's tests, included from the top level after
# sim/, as most run against the simulated service manager (its program and
# its test fixture, testing/manager_peer.h there).
set(dir ${CMAKE_CURRENT_LIST_DIR})
vantor_test(parcel_test SOURCES ${dir}/parcel_test.cpp LIBS android_binder LABELS binder
            RUNS host asan qemu)
vantor_test(text_output_test SOURCES ${dir}/text_output_test.cpp LIBS android_binder
            LABELS binder RUNS host asan qemu)
# A scripted peer and a client on one socket: a lost frame shows as a hang.
vantor_test(transport_test SOURCES ${dir}/transport_test.cpp LIBS android_binder_internals harness
            LABELS binder IDLE 4 RUNS host asan qemu guest32 guest64 guest64-armhf)
vantor_test(kernel_transport_test SOURCES ${dir}/kernel_transport_test.cpp
            LIBS android_binder_internals binder_wire LABELS binder
            RUNS host asan qemu guest32 guest64 guest64-armhf)

# The behaviours both transports share, against the manager: on the socket
# (host and guest) and on the kernel driver (guest).
add_library(binder_test_support INTERFACE)
target_include_directories(binder_test_support INTERFACE ${dir}/testing)
target_link_libraries(binder_test_support INTERFACE android_binder_internals servicemanager_peer)
set(transport_behaviour LIBS binder_test_support LABELS binder
    PEERS SERVICEMANAGER_BIN=servicemanager)
vantor_test(transport_behaviour_test SOURCES ${dir}/transport_behaviour_test.cpp
            ${transport_behaviour} RUNS host asan guest32 guest64 guest64-armhf)
vantor_test(transport_behaviour_kernel_test SOURCES ${dir}/transport_behaviour_test.cpp
            ${transport_behaviour} RUNS guest32 guest64 guest64-armhf guest64-mixed
            GUEST_ENV KERNEL_BINDER=1)
# The kernel transport's objects and references on the driver, which only
# the guests have.
vantor_test(kernel_objects_test SOURCES ${dir}/kernel_objects_test.cpp
            LIBS binder_test_support LABELS binder
            RUNS guest32 guest64 guest64-armhf guest64-mixed
            PEERS SERVICEMANAGER_BIN=servicemanager)
# The kernel transport under a failing BINDER_WRITE_READ, through an ioctl()
# of the test's own, on the guests' driver.
vantor_test(kernel_faults_test SOURCES ${dir}/kernel_faults_test.cpp
            LIBS binder_test_support ${CMAKE_DL_LIBS} LABELS binder
            RUNS guest32 guest64 guest64-armhf PEERS SERVICEMANAGER_BIN=servicemanager)
