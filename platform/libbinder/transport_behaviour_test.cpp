// What both Binder transports of the stand-in libbinder must do alike, one
// table run on either against the simulated service manager: on the host
// socket, or with KERNEL_BINDER=1 on the kernel driver (in the ARM guest).
// Status replies, a peer that dies, replies over 64 KiB, one-way calls.

#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <binder/IBinder.h>
#include <binder/Parcel.h>
#include <utils/Errors.h>
#include <utils/String16.h>

#include "kernel_transport.h"
#include "manager_codes.h"
#include "manager_peer.h"
#include "parcel_bytes.h"
#include "socket_transport.h"

using android::IBinder;
using android::Parcel;
using android::sp;
using android::String16;

namespace {

// A client of `manager` on the transport under test: on the socket a
// connection of its own, on the driver this process's transport. It must
// outlive the services it looked up.
class Client {
public:
    explicit Client(const ManagerPeer &manager) {
        if (manager.socket() == nullptr) {
            transport_ = android::kernel_transport();
            EXPECT_NE(transport_, nullptr) << "/dev/binder did not open";
            return;
        }
        socket_.reset(new android::SocketTransport());
        EXPECT_TRUE(socket_->connect(manager.socket())) << manager.socket();
        transport_ = socket_.get();
    }
    // Sends `code` to handle 0 with no data.
    android::status_t call_manager(uint32_t code, Parcel *reply) {
        Parcel request;
        return transport_->transact(binderwire::kManagerHandle, code, request, reply, 0);
    }
    // The service that handle 0's check finds under `name`; null for none.
    sp<IBinder> check(const char *name) {
        Parcel request, reply;
        request.writeString16(String16(name));
        if (transport_->transact(binderwire::kManagerHandle, binderwire::kCheckService, request,
                                 &reply, 0) != android::OK)
            return nullptr;
        return transport_->readService(reply);
    }

private:
    std::unique_ptr<android::SocketTransport> socket_;
    android::Transport *transport_ = nullptr;
};

class TransportBehaviourTest : public testing::Test {
protected:
    void SetUp() override {
        if (kernel_mode() && access("/dev/binder", R_OK | W_OK) != 0)
            GTEST_FAIL() << "KERNEL_BINDER=1 but no /dev/binder: this runs in the ARM guest";
    }
    // Starts the manager serving `entries`, and a client of it.
    void start(const Words &entries) {
        manager_.reset(new ManagerPeer(entries));
        client_.reset(new Client(*manager_));
    }

    std::unique_ptr<ManagerPeer> manager_;
    std::unique_ptr<Client> client_;
};

struct StatusCase {
    const char *name;
    const char *service; // null: handle 0
    uint32_t code;
    android::status_t status;
};

// Statuses come back as the peer sent them; a broken or malformed reply is a
// dead object. Either way a failed call's reply is empty.
TEST_F(TransportBehaviourTest, StatusReplies) {
    start({"failing:f:status=-22", "closing:c:close", "short:s:short"});
    const StatusCase cases[] = {
        {"a status of the service", "failing", 3, -22},
        {"a broken connection", "closing", 3, android::DEAD_OBJECT},
        {"a reply too short for a status", "short", 3, android::DEAD_OBJECT},
        {"the descriptor of a failing service", "failing", IBinder::INTERFACE_TRANSACTION,
         android::OK},
        {"an unknown code on handle 0", nullptr, 9, android::UNKNOWN_TRANSACTION},
        {"the ping on handle 0", nullptr, binderwire::kPing, android::OK},
    };
    for (const StatusCase &c : cases) {
        Client client(*manager_); // on the socket, a broken connection is the case's own
        Parcel request, answer;
        answer.writeInt32(1);
        if (c.service == nullptr) {
            EXPECT_EQ(client.call_manager(c.code, &answer), c.status) << c.name;
        } else {
            sp<IBinder> service = client.check(c.service);
            ASSERT_NE(service, nullptr) << c.name;
            EXPECT_EQ(service->transact(c.code, request, &answer), c.status) << c.name;
        }
        if (c.status != android::OK) {
            EXPECT_EQ(answer.dataSize(), 0u) << c.name;
        }
    }
}

// The manager dies while the call waits: a dead object, and every later call
// to it or to handle 0 is a dead object too.
TEST_F(TransportBehaviourTest, DeadObject) {
    start({"dying:d:exit"});
    sp<IBinder> dying = client_->check("dying");
    ASSERT_NE(dying, nullptr);
    Parcel request, answer;
    request.writeInt32(5);
    answer.writeInt32(1);
    EXPECT_EQ(dying->transact(7, request, &answer), android::DEAD_OBJECT);
    EXPECT_EQ(answer.dataSize(), 0u);
    answer.writeInt32(1);
    EXPECT_EQ(dying->transact(7, request, &answer), android::DEAD_OBJECT);
    EXPECT_EQ(answer.dataSize(), 0u);
    EXPECT_EQ(client_->check("dying"), nullptr);
}

// Larger than the socket's first receive buffer and than one read from the
// driver: the reply arrives whole.
TEST_F(TransportBehaviourTest, ReplyOverSixtyFourKilobytes) {
    start({"echo:d"});
    sp<IBinder> echo = client_->check("echo");
    ASSERT_NE(echo, nullptr);
    for (int32_t words : {16 * 1024 + 1, 100 * 1024}) {
        Parcel request, answer;
        for (int32_t i = 0; i < words; ++i)
            request.writeInt32(i * 7);
        EXPECT_EQ(echo->transact(7, request, &answer), android::OK) << words;
        EXPECT_EQ(bytes_of(answer), bytes_of(request)) << words;
    }
}

// A one-way call reaches the service, with its flag, before the next call.
TEST_F(TransportBehaviourTest, OneWayCall) {
    start({"echo:d"});
    sp<IBinder> echo = client_->check("echo");
    ASSERT_NE(echo, nullptr);
    Parcel request, answer;
    request.writeInt32(3);
    EXPECT_EQ(echo->transact(7, request, &answer, TF_ONE_WAY), android::OK);
    // The driver gives a one-way call no reply. A socket frame always has
    // one, and the caller gets what it holds.
    if (kernel_mode()) {
        EXPECT_EQ(answer.dataSize(), 0u);
    }
    EXPECT_EQ(echo->transact(8, request, &answer), android::OK);
    EXPECT_NE(manager_->log().find("echo 0x00000007 1 03000000\n"), std::string::npos)
        << manager_->log();
}

} // namespace
