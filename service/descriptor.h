// The interface-descriptor query that every Binder object answers.
#pragma once

#include <binder/IBinder.h>
#include <utils/String16.h>
#include <utils/StrongPointer.h>

// The descriptor that `binder` reports; empty for a null reference or a
// failed query.
android::String16 query_interface_descriptor(const android::sp<android::IBinder> &binder);
