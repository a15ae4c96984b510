// The service program end to end: the real binary against the service
// manager on a socket in a temporary folder or, with KERNEL_BINDER=1 in the
// ARM guest, on the kernel Binder driver. Checks stdout and stderr apart,
// byte for byte, the exit status, and the requests the services received.

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <binder/IBinder.h>

#include "manager_codes.h"
#include "manager_peer.h"
#include "run_service.h"

namespace {

// Runs the service binary as a child process for each row of its case tables and compares what it
// wrote, how it ended and what the manager logged with the row. A test starts a ManagerPeer from a
// list of service specs, gives its socket to run_service, then reads the log once the child has
// ended. The helpers below build the hex text of that log by hand, so the expected bytes do not
// come from the code under test. Tests that share one manager among rows and check its log must
// clear it before each run. With kernel_mode() on, the expected logs start with one more ping.
const char kUsage[] = "Usage: service [-h|-?]\n"
                      "       service list\n"
                      "       service check SERVICE\n"
                      "       service call SERVICE CODE [i32 INT | s16 STR] ...\n"
                      "Options:\n"
                      "   i32: Write the integer INT into the send parcel.\n"
                      "   s16: Write the UTF-16 string STR into the send parcel.\n";

// A transaction code as the manager logs it.
std::string code_text(uint32_t code) {
    // The text takes 11 bytes: 0x, eight digits and the final zero. Code 9 becomes 0x00000009.
    char text[16];
    snprintf(text, sizeof(text), "0x%08x", code);
    return text;
}

// Parcel bytes in hex, in memory order, as the manager logs them.
std::string le32(uint32_t value) {
    // Eight digits and the final zero.
    char hex[9];
    // Shifts take the lowest byte first, so the text does not depend on the byte order of the
    // machine running the test: 0x01020304 gives 04030201. The top byte needs no mask, as the
    // value is unsigned and 32 bits wide.
    snprintf(hex, sizeof(hex), "%02x%02x%02x%02x", value & 0xff, (value >> 8) & 0xff,
             (value >> 16) & 0xff, value >> 24);
    return hex;
}

// A string as the parcel holds it: the count of UTF-16 units, the units low byte first, a zero
// unit that the count leaves out, and padding to a multiple of four bytes. The one unit of "d"
// gives 01000000 6400 0000, eight bytes. A character outside the basic plane counts as two units.
std::string str16(const std::u16string &units) {
    std::string hex = le32(static_cast<uint32_t>(units.size()));
    char unit[5];
    for (char16_t u : units) {
        snprintf(unit, sizeof(unit), "%02x%02x", u & 0xff, u >> 8);
        hex += unit;
    }
    hex += "0000";
    // The units and the zero unit take two bytes each, so an even count leaves the total two bytes
    // short of a multiple of four. The four units of "echo" take 4 + 8 + 2 + 2 = 16 bytes; an
    // empty string takes 4 + 2 + 2 = 8.
    if (units.size() % 2 == 0) hex += "0000";
    return hex;
}

// A length of all ones with nothing after it marks a string that is not there, unlike str16(u""),
// which has length 0 and a terminator. Keep it above kEmptyIntent: globals of one source file are
// initialised in the order of their definitions, and that one is built from this.
const std::string kAbsent = le32(0xffffffff);
// 8 + 40 hex digits, so a null binder takes 24 bytes of the request.
const std::string kNullBinder = "852a6273" + std::string(40, '0');
const std::string kToken = le32(0) + str16(u"d"); // the interface token of "echo"
// An intent with every field at its start value and no categories.
const std::string kEmptyIntent =
    kAbsent + kAbsent + kAbsent + le32(0) + kAbsent + le32(0) + kAbsent;

// The seven fields in the order they are sent: action, data, type, flags, component, categories,
// and a last one that stays absent in every row. The caller passes action and categories already
// encoded, and categories must start with its own count, le32(0) for none. With kAbsent, 0 and
// le32(0) the result equals kEmptyIntent.
std::string intent(const std::string &action, int32_t flags, const std::string &categories) {
    // The cast keeps the bit pattern of negative flags: -1 is sent as ffffffff.
    return action + kAbsent + kAbsent + le32(static_cast<uint32_t>(flags)) + kAbsent + categories +
           kAbsent;
}

// Each spec is a name, a descriptor or an @ word, and for some a behaviour after a second colon.
// The two @ services can be found by name but give no descriptor, which is what separates check
// from call in the rows below.
const Words kServices = {
    "media.player:android.media.IMediaPlayerService",
    "echo:d",
    "silent:@fail",
    "blank:@empty",
    "failing:org.example.IFailing:status=-22",
    "fixed:org.example.IFixed:reply=0100000041420000",
    "closing:org.example.IClosing:close",
    "short:org.example.IShort:short",
};

// Must follow kServices in count, order and descriptors: the index starts at 0 and is the place in
// that list. A service without a descriptor keeps its line, with empty brackets.
const char kListing[] = "Found 8 services:\n"
                        "0\tmedia.player: [android.media.IMediaPlayerService]\n"
                        "1\techo: [d]\n"
                        "2\tsilent: []\n"
                        "3\tblank: []\n"
                        "4\tfailing: [org.example.IFailing]\n"
                        "5\tfixed: [org.example.IFixed]\n"
                        "6\tclosing: [org.example.IClosing]\n"
                        "7\tshort: [org.example.IShort]\n";

// One command line, without the program's name, and the exact result it must give.
struct CommandCase {
    Words words;
    std::string out;
    std::string err;
    // In these tables 0 also covers an invalid option and a service that check does not find; 10
    // is a command that could not be carried out as written.
    int status;
};

TEST(ServiceCommandsTest, Commands) {
    // A std::string, because the last row joins it to a literal with +, which two character arrays
    // do not allow.
    const std::string usage = kUsage;
    // The dump shows 32-bit words by value but the characters in memory order: the reply bytes
    // 01000000 41420000 of "fixed" print as 00000001 00004241 with the text ....AB.. beside them.
    // The rows calling "nothing" and "blank" with bad arguments show that the service is looked up
    // before the arguments are read. The last row shows the opposite order for a service that
    // exists: the request goes out and its reply is printed, then comes the usage with status 10.
    const CommandCase cases[] = {
        {{}, usage, "", 0},
        {{"-h"}, usage, "", 0},
        {{"-?"}, usage, "", 0},
        {{"-h", "list"}, usage, "", 0},
        {{"-h", "bogus"}, usage, "", 0},
        {{"-x"}, usage, "service: invalid option -- 'x'\n", 0},
        {{"-x", "list"}, usage, "service: invalid option -- 'x'\n", 0},
        {{"--", "check", "echo"}, "Service echo: found\n", "", 0},
        {{"list"}, kListing, "", 0},
        {{"list", "-h", "more"}, kListing, "", 0},
        {{"List"}, usage, "service: Unknown command List\n", 10},
        {{"CALL", "echo", "1"}, usage, "service: Unknown command CALL\n", 10},
        {{"-"}, usage, "service: Unknown command -\n", 10},
        {{""}, usage, "service: Unknown command \n", 10},
        {{"check"}, usage, "service: No service specified for check\n", 10},
        {{"check", "echo"}, "Service echo: found\n", "", 0},
        {{"check", "silent"}, "Service silent: found\n", "", 0},
        {{"check", "nothing"}, "Service nothing: not found\n", "", 0},
        {{"check", "echo", "nothing"}, "Service echo: found\n", "", 0},
        {{"check", "-h"}, "Service -h: not found\n", "", 0},
        {{"call"}, usage, "service: No service specified for call\n", 10},
        {{"call", "echo"}, usage, "service: No code specified for call\n", 10},
        {{"call", "nothing", "1"}, "", "service: Service nothing does not exist\n", 10},
        {{"call", "nothing", "1", "bogus", "i32"},
         "",
         "service: Service nothing does not exist\n",
         10},
        {{"call", "silent", "1"}, "", "service: Service silent does not exist\n", 10},
        {{"call", "blank", "1", "i32"}, "", "service: Service blank does not exist\n", 10},
        {{"call", "echo", "1"},
         "Result: Parcel(\n  0x00000000: 00000000 00000001 00000064          '........d...')\n",
         "",
         0},
        {{"call", "echo", "-1", "i32", "-5"},
         "Result: Parcel(\n  0x00000000: 00000000 00000001 00000064 fffffffb '........d.......')\n",
         "",
         0},
        {{"call", "fixed", "3"},
         "Result: Parcel(\n  0x00000000: 00000001 00004241                   '....AB..')\n",
         "",
         0},
        {{"call", "failing", "3"}, "Result: Parcel(NULL)\n", "", 0},
        {{"call", "closing", "3"}, "Result: Parcel(NULL)\n", "", 0},
        {{"call", "short", "3"}, "Result: Parcel(NULL)\n", "", 0},
        {{"call", "echo", "1", "i32"},
         "Result: Parcel(\n  0x00000000: 00000000 00000001 00000064          '........d...')\n" +
             usage,
         "service: no integer supplied for 'i32'\n",
         10},
    };
    // One manager serves the whole table, so it has to outlive the rows whose service closes or
    // sends a short reply.
    ManagerPeer manager(kServices);
    for (const CommandCase &c : cases) {
        harness::ChildResult result = run_service(c.words, manager.socket());
        // EXPECT lets the remaining rows run after a mismatch; the words in the message tell which
        // row failed, since all rows share these lines.
        EXPECT_EQ(result.out, c.out) << describe(c.words);
        EXPECT_EQ(result.err, c.err) << describe(c.words);
        EXPECT_EQ(result.code, c.status) << describe(c.words);
    }
}

// A log line holds the receiver, the code, a field that is 0 in every row here, and the data in
// hex, or - for no data.
struct LogCase {
    Words words;
    // Leaves out the ping the client sends first on the driver; the test puts it in front.
    std::string log;
};

// What reaches the manager and the services: nothing before the options are
// read, no listing after -h, no request to a service without a descriptor;
// an empty lookup asked twice, then the manager pinged, before it stands.
TEST(ServiceCommandsTest, Transactions) {
    // A prefix that ends in a space: a row adds the name as str16 and the newline.
    const std::string check = "servicemanager 0x00000001 0 ";
    // Starts with a space so that it can follow a service's name directly, and ends its own line.
    const std::string query = " " + code_text(android::IBinder::INTERFACE_TRANSACTION) + " 0 -\n";
    const std::string manager_ping = "servicemanager " + code_text(binderwire::kPing) + " 0 -\n";
    // An empty lookup is repeated for check but not for call, which gives up after one. The call
    // to "silent" stops after the descriptor query, so code 9 is never sent. For list, the names
    // come first with code 2, then each name is looked up and asked for its descriptor before the
    // next one.
    const LogCase cases[] = {
        {{"-h", "list"}, ""},
        {{"bogus"}, ""},
        {{"check", "echo"}, check + str16(u"echo") + "\n"},
        {{"check", "missing"},
         check + str16(u"missing") + "\n" + check + str16(u"missing") + "\n" + manager_ping},
        {{"call", "nothing", "1"}, check + str16(u"nothing") + "\n"},
        {{"call", "silent", "9", "i32", "1"}, check + str16(u"silent") + "\nsilent" + query},
        {{"call", "echo", "9", "null"},
         check + str16(u"echo") + "\necho" + query + "echo 0x00000009 0 " + kToken + kNullBinder +
             "\n"},
        {{"list"},
         "servicemanager 0x00000002 0 -\n" + check + str16(u"media.player") + "\nmedia.player" +
             query + check + str16(u"echo") + "\necho" + query + check + str16(u"silent") +
             "\nsilent" + query},
    };
    // On the driver the client first asks handle 0 whether a manager is there.
    const std::string ping = kernel_mode() ? manager_ping : "";
    // The list row above spells out these three services in this order; a change here must be made
    // there too.
    ManagerPeer manager({"media.player:m", "echo:d", "silent:@fail"});
    for (const LogCase &c : cases) {
        // The log still holds the previous row's requests.
        manager.clear_log();
        run_service(c.words, manager.socket());
        // On the driver even the rows with an empty log expect one line, the ping, because the
        // manager is sought before the words are looked at.
        EXPECT_EQ(manager.log(), ping + c.log) << describe(c.words);
    }
}

TEST(ServiceCommandsTest, NoServiceManager) {
    // This manager is running, but the tool is given other socket values and must not find it.
    ManagerPeer manager({"echo:d"});
    // On a kernel with the driver, an unset or empty HOST_BINDER_SOCKET means
    // the driver: only a named socket that does not connect leaves no manager.
    const std::string missing = kernel_mode() ? std::string("/nonexistent/binder")
                                              : std::string(manager.socket()) + ".missing";
    // Unset, empty, and a path where nothing listens. The last pointer borrows from the string
    // above, which must stay unchanged while the list is in use.
    std::vector<const char *> sockets = {nullptr, "", missing.c_str()};
    // Tests the device itself and not kernel_mode(), as a host run may also have the driver; the
    // unset and empty values would then lead to it.
    if (access("/dev/binder", R_OK | W_OK) == 0) sockets = {missing.c_str()};
    // No words and -h would print the usage with status 0 if a manager were there; here they fail
    // like the rest, since the manager is needed before the options are read.
    const Words word_lists[] = {{}, {"-h"}, {"bogus"}, {"list"}, {"call", "echo", "1"}};
    for (const char *socket : sockets) {
        for (const Words &words : word_lists) {
            harness::ChildResult result = run_service(words, socket);
            // A null pointer must not be appended to a std::string, so the unset case gets a text
            // of its own.
            std::string context = describe(words) + " socket " + (socket ? socket : "(unset)");
            EXPECT_EQ(result.out, "") << context;
            EXPECT_EQ(result.err, "service: Unable to get default service manager!\n") << context;
            EXPECT_EQ(result.code, 20) << context;
        }
    }
}

// The driver opens but no process is its context manager: every transaction
// to handle 0 gets a dead reply, so there is no service manager, whatever the
// words.
TEST(ServiceCommandsTest, DriverWithoutContextManager) {
    if (!kernel_mode()) GTEST_SKIP() << "the kernel driver only (KERNEL_BINDER=1)";
    const Words word_lists[] = {
        {}, {"-h"}, {"bogus"}, {"list"}, {"check", "echo"}, {"call", "echo", "1"}};
    for (const Words &words : word_lists) {
        // No ManagerPeer is created in this test, as handle 0 has to stay without an owner. The
        // null socket leaves the variable unset, which sends the tool to the driver.
        harness::ChildResult result = run_service(words, nullptr);
        EXPECT_EQ(result.out, "") << describe(words);
        EXPECT_EQ(result.err, "service: Unable to get default service manager!\n")
            << describe(words);
        EXPECT_EQ(result.code, 20) << describe(words);
    }
}

// A manager that answers every request, the ping included, with an error
// status is still there: the empty answers stand, with status 0 and nothing
// on standard error. Only a dead object means a lost manager, at start-up (on
// the driver, whose manager is pinged first) and after an empty answer.
TEST(ServiceCommandsTest, ManagerAnsweringWithAnErrorStatus) {
    const std::string list = "servicemanager 0x00000002 0 -\n";
    const std::string check = "servicemanager 0x00000001 0 " + str16(u"a") + "\n";
    const std::string ping = "servicemanager " + code_text(binderwire::kPing) + " 0 -\n";
    const struct {
        Words words;
        std::string out, err;
        int status;
        std::string log;
    } cases[] = {
        {{"list"}, "Found 0 services:\n", "", 0, list + list + ping},
        {{"check", "a"}, "Service a: not found\n", "", 0, check + check + ping},
        {{"call", "a", "1"}, "", "service: Service a does not exist\n", 10, check},
    };
    // The service is registered, yet the rows expect it not to be found: the error status hides it
    // from each lookup.
    ManagerPeer manager({"a:org.example.IA"}, {"--manager-status", "-1"});
    for (const auto &c : cases) {
        manager.clear_log();
        harness::ChildResult result = run_service(c.words, manager.socket());
        EXPECT_EQ(result.out, c.out) << describe(c.words);
        EXPECT_EQ(result.err, c.err) << describe(c.words);
        EXPECT_EQ(result.code, c.status) << describe(c.words);
        // The parentheses matter: + binds tighter than ?:, so without them the driver branch would
        // expect the ping alone. On the driver the list row expects ping, list, list, ping.
        EXPECT_EQ(manager.log(), (kernel_mode() ? ping : "") + c.log) << describe(c.words);
    }
}

struct ListCase {
    // Labels the failure messages, as the words are the same for every row.
    const char *name;
    Words services;
    std::string out;
    std::string kernel_out; // where the kernel driver differs; empty: the same
    // The default lets a row leave it out. Empty means unchecked, so a row cannot demand an empty
    // log.
    std::string log = {};   // the manager's log, where it is checked
};

TEST(ServiceCommandsTest, Listings) {
    // A byte that is not valid UTF-8 comes back as the replacement character: the name a\xff is
    // listed as a followed by ef bf bd, since names pass through UTF-16 on the way.
    const ListCase cases[] = {
        // An empty listing stands only once asked again and the manager pinged.
        {"no services",
         {},
         "Found 0 services:\n",
         "",
         "servicemanager 0x00000002 0 -\nservicemanager 0x00000002 0 -\nservicemanager " +
             code_text(binderwire::kPing) + " 0 -\n"},
        {"UTF-8 names and descriptors",
         {"caf\xc3\xa9:d\xe2\x82\xac", "smile\xf0\x9f\x98\x80:x"},
         "Found 2 services:\n0\tcaf\xc3\xa9: [d\xe2\x82\xac]\n1\tsmile\xf0\x9f\x98\x80: [x]\n",
         ""},
        {"invalid UTF-8 byte", {"a\xff:b"}, "Found 1 services:\n0\ta\xef\xbf\xbd: [b]\n", ""},
        {"descriptor string past the data",
         {"a:A", "b:@garbage", "c:C"},
         "Found 3 services:\n0\ta: [A]\n1\tb: []\n2\tc: [C]\n",
         ""},
        // A broken connection leaves the rest of the listing without descriptors.
        // The driver has no connection to break: @close answers DEAD_OBJECT and
        // @short a status code too short to read, and the next service answers.
        {"peer closes during the listing",
         {"a:A", "b:@close", "c:C"},
         "Found 3 services:\n0\ta: [A]\n1\tb: []\n2\tc: []\n",
         "Found 3 services:\n0\ta: [A]\n1\tb: []\n2\tc: [C]\n"},
        {"reply frame too short",
         {"a:A", "b:@short", "c:C"},
         "Found 3 services:\n0\ta: [A]\n1\tb: []\n2\tc: []\n",
         "Found 3 services:\n0\ta: [A]\n1\tb: []\n2\tc: [C]\n"},
    };
    for (const ListCase &c : cases) {
        // A new manager for each row, because the services differ; its log therefore starts empty.
        ManagerPeer manager(c.services);
        harness::ChildResult result = run_service({"list"}, manager.socket());
        EXPECT_EQ(result.out, kernel_mode() && !c.kernel_out.empty() ? c.kernel_out : c.out)
            << c.name;
        // Holds for the broken connection too: missing descriptors in a listing are neither
        // reported nor a failure.
        EXPECT_EQ(result.err, "") << c.name;
        EXPECT_EQ(result.code, 0) << c.name;
        if (c.log.empty()) continue;
        // On the driver the client first asks handle 0 whether a manager is there.
        const std::string ping =
            kernel_mode() ? "servicemanager " + code_text(binderwire::kPing) + " 0 -\n" : "";
        EXPECT_EQ(manager.log(), ping + c.log) << c.name;
    }
}

struct WordsCase {
    Words words;      // after "call echo 7"
    std::string data; // the request data after the interface token, in hex
    // Also decides the rest of the result: empty means status 0 and no usage, anything else means
    // status 10 with the usage after the reply.
    std::string err;
};

// The request bytes that the argument words produce.
TEST(ServiceCommandsTest, ArgumentWords) {
    const std::string a = str16(u"A");
    // In memory order these are ffffff7f and 00000080, the limits to which numbers out of range
    // are clamped.
    const std::string max = le32(0x7fffffff), min = le32(0x80000000);
    // Integers are read as a decimal prefix, so 12ab gives 12 and 0x10 gives 0. After "intent" the
    // following words are taken as key=value, which is why "i32" "5" adds nothing there; a word
    // with no key in it, such as an empty one or ===, ends the intent and is then refused as an
    // option. A repeated key replaces the earlier value, and a key without a value puts the field
    // back to its start value: launchFlags=7 followed by launchFlags sends 0.
    const WordsCase cases[] = {
        {{}, "", ""},
        {{"i32", "5"}, le32(5), ""},
        {{"i32", "-5"}, le32(-5), ""},
        {{"i32", "0x10"}, le32(0), ""},
        {{"i32", "12ab"}, le32(12), ""},
        {{"i32", "abc"}, le32(0), ""},
        {{"i32", " \t+7"}, le32(7), ""},
        {{"i32", "2147483647", "i32", "-2147483648"}, max + min, ""},
        {{"i32", "2147483648", "i32", "-2147483649"}, max + min, ""},
        {{"i32", "99999999999999999999999", "i32", "-99999999999999999999999"}, max + min, ""},
        {{"s16", "hello"}, str16(u"hello"), ""},
        {{"s16", ""}, str16(u""), ""},
        {{"s16", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"}, str16(u"\u00e9\u20ac\xd83d\xde00"), ""},
        {{"s16", "a\xffz"}, str16(u"a\ufffdz"), ""},
        {{"s16", "i32"}, str16(u"i32"), ""},
        {{"null", "null"}, kNullBinder + kNullBinder, ""},
        {{"intent"}, kEmptyIntent, ""},
        {{"i32", "1", "intent"}, le32(1) + kEmptyIntent, ""},
        {{"intent", "action=A"}, intent(a, 0, le32(0)), ""},
        {{"intent", "action"}, kEmptyIntent, ""},
        {{"intent", "action="}, kEmptyIntent, ""},
        {{"intent", "==action=A"}, intent(a, 0, le32(0)), ""},
        {{"intent", "action=A", "action=B"}, intent(str16(u"B"), 0, le32(0)), ""},
        {{"intent", "action=A", "i32", "5"}, intent(a, 0, le32(0)), ""},
        {{"intent", "unknown=1", "null"}, kEmptyIntent, ""},
        {{"intent", "data=x=y"},
         kAbsent + str16(u"x") + kAbsent + le32(0) + kAbsent + le32(0) + kAbsent,
         ""},
        {{"intent", "type=t", "component=c/d"},
         kAbsent + kAbsent + str16(u"t") + le32(0) + str16(u"c/d") + le32(0) + kAbsent,
         ""},
        {{"intent", "launchFlags=4096"}, intent(kAbsent, 4096, le32(0)), ""},
        {{"intent", "launchFlags=0x1000"}, kEmptyIntent, ""},
        {{"intent", "launchFlags=-1"}, intent(kAbsent, -1, le32(0)), ""},
        {{"intent", "launchFlags=7", "launchFlags"}, kEmptyIntent, ""},
        {{"intent", "launchFlags=7", "launchFlags="}, kEmptyIntent, ""},
        {{"intent", "launchFlags=3000000000"}, intent(kAbsent, INT32_MAX, le32(0)), ""},
        {{"intent", "categories=a,b"}, intent(kAbsent, 0, le32(2) + str16(u"a") + str16(u"b")), ""},
        {{"intent", "categories=,a,,b,"},
         intent(kAbsent, 0, le32(2) + str16(u"a") + str16(u"b")),
         ""},
        {{"intent", "categories=a,b=c"},
         intent(kAbsent, 0, le32(2) + str16(u"a") + str16(u"b")),
         ""},
        {{"intent", "categories"}, kEmptyIntent, ""},
        {{"intent", "categories=,,"}, kEmptyIntent, ""},
        {{"intent", "categories=a,b", "categories=c"},
         intent(kAbsent, 0, le32(1) + str16(u"c")),
         ""},
        {{"intent", "categories=a", "categories"}, kEmptyIntent, ""},
        {{"intent", "intent"}, kEmptyIntent, ""},
        {{"intent", "action=A", "intent", "action=B"}, intent(str16(u"B"), 0, le32(0)), ""},
        // Words that end the reader: what came before is still sent.
        {{"i32"}, "", "service: no integer supplied for 'i32'\n"},
        {{"s16", "x", "s16"}, str16(u"x"), "service: no string supplied for 's16'\n"},
        {{"i32", "1", "bogus", "i32", "2"}, le32(1), "service: unknown option bogus\n"},
        {{"I32", "1"}, "", "service: unknown option I32\n"},
        {{"-h"}, "", "service: unknown option -h\n"},
        {{"intent", "action=A", "", "i32", "1"},
         intent(a, 0, le32(0)),
         "service: unknown option \n"},
        {{"intent", "==="}, kEmptyIntent, "service: unknown option ===\n"},
    };
    ManagerPeer manager({"echo:d"});
    for (const WordsCase &c : cases) {
        // Code 7 is what the search for the request below relies on.
        Words words = {"call", "echo", "7"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        manager.clear_log();
        harness::ChildResult result = run_service(words, manager.socket());
        std::string log = manager.log();
        // Skips the lines before the request: the lookup, the descriptor query and, on the driver,
        // the ping.
        size_t request = log.find("echo 0x00000007 0 ");
        // Must stop the test: npos + 18 wraps round to 17, and the comparison below would then
        // read unrelated text.
        ASSERT_NE(request, std::string::npos) << describe(words) << "\n" << log;
        // 18 is the length of the text searched for: 4 for echo, 10 for the code, 1 for the 0 and
        // 3 spaces. Comparing to the end of the log also proves that no request follows.
        EXPECT_EQ(log.substr(request + 18), kToken + c.data + "\n") << describe(words);
        EXPECT_EQ(result.err, c.err) << describe(words);
        EXPECT_EQ(result.code, c.err.empty() ? 0 : 10) << describe(words);
        // The usage must be the tail of the output with something before it. The size test comes
        // first because the subtraction after it would wrap for a shorter output.
        bool usage =
            result.out.size() > strlen(kUsage) &&
            result.out.compare(result.out.size() - strlen(kUsage), std::string::npos, kUsage) == 0;
        // 16 is the length of the compared text with its newline. It is required of the failing
        // rows too, as their request is sent and answered before the usage appears.
        EXPECT_EQ(result.out.compare(0, 16, "Result: Parcel(\n"), 0) << describe(words);
        EXPECT_EQ(usage, !c.err.empty()) << describe(words);
    }
}

// Builds c0 to c39 as one comma-separated word and as the expected bytes side by side. Both name
// lengths take 12 bytes, c0 as 4 + 4 + 2 + 2 and c10 as 4 + 6 + 2, so the categories come to 480
// bytes after their count.
TEST(ServiceCommandsTest, ManyCategoriesAllArrive) {
    std::string value = "categories=", expected;
    for (int i = 0; i < 40; ++i) {
        std::string name = "c" + std::to_string(i);
        value += (i ? "," : "") + name;
        // Widening char by char is right only because the names are ASCII.
        expected += str16(std::u16string(name.begin(), name.end()));
    }
    ManagerPeer manager({"echo:d"});
    harness::ChildResult result =
        run_service({"call", "echo", "7", "intent", value}, manager.socket());
    std::string log = manager.log();
    // The newline at the end makes the match cover the whole request, so extra data after the
    // intent would fail it.
    EXPECT_NE(
        log.find("echo 0x00000007 0 " + kToken + intent(kAbsent, 0, le32(40) + expected) + "\n"),
        std::string::npos)
        << log;
    EXPECT_EQ(result.code, 0);
}

// A code as typed and the 32-bit value that must be sent for it.
struct CodeCase {
    const char *word;
    uint32_t code;
};

TEST(ServiceCommandsTest, CodeWords) {
    // The word is read like an i32 argument and then sent as unsigned: -1 becomes 0xffffffff,
    // while 4294967296, which is 2 to the 32nd, is clamped to 0x7fffffff and does not wrap to 0.
    // An empty word counts as code 0, not as a missing code.
    const CodeCase cases[] = {
        {"7", 7},
        {"-1", 0xffffffff},
        {"abc", 0},
        {"0x10", 0},
        {"12ab", 12},
        {"1598968902", android::IBinder::INTERFACE_TRANSACTION},
        {"4294967296", 0x7fffffff},
        {"-2147483649", 0x80000000},
        {"", 0},
    };
    ManagerPeer manager({"echo:d"});
    for (const CodeCase &c : cases) {
        manager.clear_log();
        harness::ChildResult result = run_service({"call", "echo", c.word}, manager.socket());
        // Looks at the receiver and the code and leaves the data out, which ArgumentWords covers.
        EXPECT_NE(manager.log().find("echo " + code_text(c.code) + " 0 "), std::string::npos)
            << c.word << "\n"
            << manager.log();
        EXPECT_EQ(result.code, 0) << c.word;
    }
}

} // namespace
