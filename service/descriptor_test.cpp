// The interface-descriptor query: only a reply with status 0 gives a
// descriptor, whatever the reply holds.

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include <binder/IBinder.h>
#include <binder/Parcel.h>
#include <utils/String16.h>

#include "descriptor.h"

namespace {

// An object that answers every transaction with `status` and a reply
// holding `text` as a string.
class Answering : public android::IBinder {
public:
    Answering(android::status_t status, std::u16string text)
        : status_(status), text_(std::move(text)) {}
    android::status_t transact(uint32_t, const android::Parcel &, android::Parcel *reply,
                               uint32_t) override {
        reply->writeString16(android::String16(text_.data(), text_.size()));
        return status_;
    }

private:
    android::status_t status_;
    std::u16string text_;
};

TEST(DescriptorTest, OnlyStatusZeroGivesTheDescriptor) {
    const struct {
        const char *name;
        android::status_t status;
        std::u16string descriptor;
    } cases[] = {
        {"status 0", 0, u"android.os.IFoo"},
        {"positive status", 1, u""},
        {"large positive status", 0x7fffffff, u""},
        {"unknown transaction", android::UNKNOWN_TRANSACTION, u""},
        {"dead object", android::DEAD_OBJECT, u""},
    };
    for (const auto &c : cases) {
        android::sp<android::IBinder> binder = new Answering(c.status, u"android.os.IFoo");
        android::String16 got = query_interface_descriptor(binder);
        EXPECT_EQ(std::u16string(static_cast<const char16_t *>(got), got.size()), c.descriptor)
            << c.name;
    }
}

TEST(DescriptorTest, NoObjectNoDescriptor) {
    EXPECT_EQ(query_interface_descriptor(nullptr).size(), 0u);
}

} // namespace
