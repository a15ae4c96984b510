// The agent's waits in-process, on a real bus, against a daemon's end that a
// thread of the test drives: a reply late or never, a request queued ahead
// of it, the stop flag set, a stop signal blocked by whoever started the
// agent. What is measured is what a slip would change by far: a wait that
// spins uses the processor for all of its time, a wait started afresh ends
// half a bound late, a loop that waits after a dispatch a whole slice late.

#include <dbus/dbus.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "agent_state.h"
#include "bounds.h"
#include "bus_end.h"
#include "bus_wait.h"
#include "host_env.h"

namespace {

// A call's bound here: a few slices, so that a wait started afresh halfway
// ends well past it.
constexpr int kCallBoundMs = 4 * kSliceMs;
// When a late daemon answers: past a slice, well within the bound.
constexpr int kLateMs = kSliceMs + kSliceMs / 2;
// How long the daemon's end reads at a time.
constexpr int kReadMs = 10;
// A wait sleeps: it may use a twentieth of its time on the processor.
constexpr long kMostCpuShare = 20;

long thread_cpu_ms() {
    rusage usage;
    getrusage(RUSAGE_THREAD, &usage);
    return harness::cpu_ms(usage);
}

// What the daemon's end does once the agent's call came: a request of its
// own to the agent at request_at_ms, the reply at reply_at_ms; -1: never.
struct Script {
    int request_at_ms = -1;
    int reply_at_ms = -1;
};

// A case of the call waits: when the daemon's end sends its request (-1:
// never), and whether the stop flag is set.
struct WaitCase {
    const char *name;
    int request_at_ms;
    sig_atomic_t interrupted;
};

// How one call went, seen from the agent's side.
struct Outcome {
    bool replied = false;
    std::string error;
    long took_ms = 0;
    long cpu_ms = 0;
};

class BusWaitTest : public BusEndsTest {
protected:
    void SetUp() override {
        BusEndsTest::SetUp();
        agent_interrupted = 0;
    }

    void TearDown() override {
        stop_ = true;
        if (daemon_.joinable()) daemon_.join();
        BusEndsTest::TearDown();
        agent_interrupted = 0;
    }

    // The daemon's end, on a thread of its own: takes the agent's call,
    // then plays script (times from the call's arrival).
    void serve(Script script) {
        daemon_ = std::thread([this, script] {
            DBusMessage *call = nullptr;
            while (call == nullptr && !stop_) {
                dbus_connection_read_write(daemon_end_, kReadMs);
                call = dbus_connection_pop_message(daemon_end_);
                if (call != nullptr &&
                    !dbus_message_is_method_call(call, "org.example.Wait", "Ask")) {
                    dbus_message_unref(call);
                    call = nullptr;
                }
            }
            const long came = harness::now_ms();
            bool requested = script.request_at_ms < 0, replied = script.reply_at_ms < 0;
            while (!stop_ && (!requested || !replied)) {
                const long at = harness::now_ms() - came;
                if (!requested && at >= script.request_at_ms) {
                    DBusMessage *request =
                        dbus_message_new_method_call(dbus_bus_get_unique_name(agent_end_), "/agent",
                                                     "org.example.Wait", "Request");
                    dbus_connection_send(daemon_end_, request, nullptr);
                    dbus_message_unref(request);
                    requested = true;
                }
                if (!replied && at >= script.reply_at_ms) {
                    DBusMessage *reply = dbus_message_new_method_return(call);
                    dbus_connection_send(daemon_end_, reply, nullptr);
                    dbus_message_unref(reply);
                    replied = true;
                }
                dbus_connection_read_write(daemon_end_, kReadMs);
            }
            if (call != nullptr) dbus_message_unref(call);
        });
    }

    // The agent's call to the daemon's end, within bound_ms.
    Outcome ask(int bound_ms) {
        DBusMessage *call = dbus_message_new_method_call(dbus_bus_get_unique_name(daemon_end_), "/",
                                                         "org.example.Wait", "Ask");
        DBusError error;
        dbus_error_init(&error);
        Outcome outcome;
        const long start = harness::now_ms(), cpu = thread_cpu_ms();
        DBusMessage *reply = call_and_wait(agent_end_, call, &error, bound_ms);
        outcome.took_ms = harness::now_ms() - start;
        outcome.cpu_ms = thread_cpu_ms() - cpu;
        dbus_message_unref(call);
        outcome.replied = reply != nullptr;
        if (reply != nullptr) dbus_message_unref(reply);
        if (dbus_error_is_set(&error)) outcome.error = error.name;
        dbus_error_free(&error);
        return outcome;
    }

    // The member of the message at the head of the agent's queue, or "".
    std::string head_of_queue() {
        DBusMessage *head = dbus_connection_borrow_message(agent_end_);
        if (head == nullptr) return "";
        std::string member = dbus_message_get_member(head) ? dbus_message_get_member(head) : "";
        dbus_connection_return_message(agent_end_, head);
        return member;
    }

    // Fresh ends, the stop flag as c says, the daemon's end playing c's
    // request and a reply at reply_at_ms (-1: none), and the agent's call.
    Outcome play(const WaitCase &c, int reply_at_ms) {
        TearDown();
        stop_ = false;
        SetUp();
        agent_interrupted = c.interrupted;
        serve({c.request_at_ms, reply_at_ms});
        return ask(kCallBoundMs);
    }

    // Whether the call slept through its wait.
    static ::testing::AssertionResult asleep(const Outcome &outcome) {
        if (outcome.cpu_ms * kMostCpuShare < outcome.took_ms) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << outcome.cpu_ms << " ms on the processor in " << outcome.took_ms << " ms";
    }

    std::thread daemon_;
    std::atomic<bool> stop_{false};
};

// A late reply is waited for asleep, whether a request came first (it stays
// queued for the main loop) or a stop signal did (the call was sent; its
// answer still counts).
TEST_F(BusWaitTest, LateReplyIsWaitedForAsleep) {
    const WaitCase cases[] = {
        {"nothing else", -1, 0},
        {"a request queued ahead", 0, 0},
        {"the stop flag set", -1, 1},
        {"a request queued ahead, the stop flag set", 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Outcome outcome = play(c, kLateMs);
        EXPECT_TRUE(outcome.replied) << outcome.error;
        EXPECT_GE(outcome.took_ms, kLateMs);
        EXPECT_TRUE(asleep(outcome));
        EXPECT_EQ(c.request_at_ms < 0 ? "" : "Request", head_of_queue());
    }
}

// A reply that never comes ends the call at its bound from the send, not
// sooner and not a bound after whatever came in meanwhile, and asleep.
TEST_F(BusWaitTest, MissingReplyEndsAtTheBoundFromTheSend) {
    const WaitCase cases[] = {
        {"nothing else", -1, 0},
        {"a request halfway", kCallBoundMs / 2, 0},
        {"the stop flag set", -1, 1},
        {"a request halfway, the stop flag set", kCallBoundMs / 2, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Outcome outcome = play(c, -1);
        EXPECT_FALSE(outcome.replied);
        EXPECT_EQ(DBUS_ERROR_NO_REPLY, outcome.error);
        EXPECT_GE(outcome.took_ms, kCallBoundMs);
        EXPECT_LT(outcome.took_ms, kCallBoundMs + kSliceMs);
        EXPECT_TRUE(asleep(outcome));
    }
}

// The main loop sees what a dispatch set at once: run_slice() returns after
// it, with no wait for the socket behind it.
TEST_F(BusWaitTest, SliceReturnsRightAfterItsDispatch) {
    DBusMessage *signal = dbus_message_new_signal("/", "org.example.Wait", "Detach");
    dbus_message_set_destination(signal, dbus_bus_get_unique_name(agent_end_));
    ASSERT_TRUE(dbus_connection_send(daemon_end_, signal, nullptr));
    dbus_message_unref(signal);
    dbus_connection_flush(daemon_end_);
    // The bus's greeting goes first.
    for (long until = harness::now_ms() + harness::kInProcessWaitMs;
         head_of_queue() != "Detach" && harness::now_ms() < until;) {
        if (!head_of_queue().empty()) dbus_message_unref(dbus_connection_pop_message(agent_end_));
        dbus_connection_read_write(agent_end_, kReadMs);
    }
    ASSERT_EQ("Detach", head_of_queue());
    const long start = harness::now_ms();
    EXPECT_TRUE(run_slice(agent_end_));
    EXPECT_LT(harness::now_ms() - start, kSliceMs / 2);
    EXPECT_EQ("", head_of_queue());
}

volatile sig_atomic_t stop_signals_seen;

void count_stop_signal(int) {
    stop_signals_seen = stop_signals_seen + 1;
    agent_interrupted = 1;
}

// A stop signal ends the loop's wait at once, unless whoever started the
// agent blocked it: then it stays blocked, through the wait and after.
TEST_F(BusWaitTest, LoopWaitKeepsTheInheritedSignalMask) {
    struct sigaction action = {}, previous;
    action.sa_handler = count_stop_signal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(0, sigaction(SIGTERM, &action, &previous));
    const struct {
        const char *name;
        bool blocked;
    } cases[] = {{"let in", false}, {"blocked", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        agent_interrupted = 0;
        stop_signals_seen = 0;
        sigset_t term, before, after;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        pthread_sigmask(c.blocked ? SIG_BLOCK : SIG_UNBLOCK, &term, &before);
        pthread_sigmask(SIG_SETMASK, nullptr, &before);
        // Sent to this thread while it waits.
        const pthread_t waiter = pthread_self();
        std::thread sender([waiter] {
            usleep(kSliceMs / 5 * 1000);
            pthread_kill(waiter, SIGTERM);
        });
        const long start = harness::now_ms();
        wait_letting_stops_in(nullptr, 0, kSliceMs);
        const long took = harness::now_ms() - start;
        sender.join();
        pthread_sigmask(SIG_SETMASK, nullptr, &after);
        EXPECT_EQ(sigismember(&before, SIGTERM), sigismember(&after, SIGTERM))
            << "the wait changed the signal mask";
        if (c.blocked) {
            EXPECT_GE(took, kSliceMs);
            EXPECT_EQ(0, stop_signals_seen);
            pthread_sigmask(SIG_UNBLOCK, &term, nullptr); // the pending one comes now
            EXPECT_EQ(1, stop_signals_seen);
        } else {
            EXPECT_LT(took, kSliceMs);
            EXPECT_EQ(1, stop_signals_seen);
        }
    }
    sigaction(SIGTERM, &previous, nullptr);
    agent_interrupted = 0;
}

} // namespace
