// Test fixture: this process's kernel transport, for the tests on the driver
// against the manager in kernel mode. They skip where /dev/binder does not
// exist; the ARM guest runs them.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kernel_transport.h"

class KernelFixture : public testing::Test {
protected:
    void SetUp() override {
        if (access("/dev/binder", R_OK | W_OK) != 0)
            GTEST_SKIP() << "no /dev/binder here: these run in the ARM guest (tools/arm-vm.sh)";
        unsetenv("HOST_BINDER_SOCKET");
        setenv("KERNEL_BINDER", "1", 1);
        transport_ = android::kernel_transport();
        ASSERT_NE(transport_, nullptr) << "/dev/binder exists but the transport did not open";
    }
    android::Transport *transport_ = nullptr;
};
