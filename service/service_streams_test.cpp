// The service program in a hostile setting: started with its standard
// streams closed, and given a reply far larger than the transport's first
// receive buffer. The real binary against the host service manager.

#include <stdio.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "manager_peer.h"
#include "run_service.h"

namespace {

// A closed stream, or a captured one.
harness::Stream stream(bool closed) {
    return closed ? harness::Stream::kClose : harness::Stream::kCapture;
}

// With a standard stream closed, the connection must not take its place:
// the listing would go into the transport and the tool die of SIGPIPE.
TEST(ServiceStreamsTest, ClosedStandardStreams) {
    ManagerPeer manager({"a:org.example.IA", "b:org.example.IB"});
    const struct {
        const char *name;
        Words words;
        bool close_out, close_err;
    } cases[] = {
        {"list >&-", {"list"}, true, false},
        {"list >&- 2>&-", {"list"}, true, true},
        {"list 2>&-", {"list"}, false, true},
        {"check >&-", {"check", "a"}, true, false},
        {"call >&-", {"call", "a", "1", "i32", "7"}, true, false},
    };
    for (const auto &c : cases) {
        manager.clear_log();
        harness::ChildResult result =
            run_service(c.words, manager.socket(), stream(c.close_out), stream(c.close_err));
        EXPECT_EQ(result.code, 0) << c.name;
        if (!c.close_err) {
            EXPECT_EQ(result.err, "") << c.name;
        }
        if (!c.close_out) {
            EXPECT_EQ(result.out.rfind("Found 2 services:\n", 0), 0u) << c.name;
        }
        EXPECT_TRUE(manager.alive()) << c.name;
    }
}

// A reply well over 64 KiB: a long string echoed back whole.
TEST(ServiceStreamsTest, ReplyOverSixtyFourKilobytes) {
    ManagerPeer manager({"echo:d"});
    const size_t units = 60000; // 120,000 bytes of string
    harness::ChildResult result =
        run_service({"call", "echo", "1", "s16", std::string(units, 'x')}, manager.socket());
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.err, "");
    // Interface token (policy word, "d"), then the string: length, units, 0 unit.
    size_t bytes = 4 + 8 + 4 + (units + 1) * 2 + 2;
    size_t rows = (bytes + 15) / 16;
    char last_row[32];
    snprintf(last_row, sizeof(last_row), "\n  0x%08zx: ", (rows - 1) * 16);
    EXPECT_EQ(result.out.rfind("Result: Parcel(\n", 0), 0u) << result.out.substr(0, 80);
    EXPECT_NE(result.out.find(last_row), std::string::npos) << "no row at " << last_row + 3;
    EXPECT_EQ(result.out.substr(result.out.size() - 3), "')\n");
}

} // namespace
