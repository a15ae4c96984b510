// Command-line options of the agent, read with getopt_long, and the usage
// text that goes with them.

#include "options.h"

#include <dbus/dbus.h>
#include <errno.h>
#include <getopt.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr char kVersion[] = "4.93";
constexpr char kUsage[] =
    "Usage:\n\tagent [--adapter adapter-path] [--path agent-path] <passkey> [<device>]\n";

// "capabilites" is the name scripts already use.
constexpr option kLongOptions[] = {
    {"adapter", required_argument, nullptr, 'a'},
    {"path", required_argument, nullptr, 'p'},
    {"capabilites", required_argument, nullptr, 'c'},
    {"delay", required_argument, nullptr, 'd'},
    {"reject", no_argument, nullptr, 'r'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// atoi as on the device, where long has 32 bits: out-of-range values
// saturate instead of wrapping as they would through a 64-bit long.
int32_t parse_delay(const char *text) {
    long long value = strtoll(text, nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

} // namespace

int print_usage(int status) {
    printf("Bluetooth agent ver %s\n\n", kVersion);
    puts(kUsage);
    if (fflush(stdout) == 0 && !ferror(stdout)) return status;
    fprintf(stderr, "Can't write usage text: %s\n", strerror(errno));
    return 1;
}

int read_options(int argc, char **argv, AgentOptions *options) {
    int opt;
    while ((opt = getopt_long(argc, argv, "+a:p:c:d:rh", kLongOptions, nullptr)) != -1) {
        switch (opt) {
        case 'a': options->adapter_name = optarg; break;
        case 'p':
            // libdbus aborts on a malformed object path, so check all of it.
            if (!dbus_validate_path(optarg, nullptr)) {
                fputs("Invalid path\n", stderr);
                return 1;
            }
            options->agent_path = optarg;
            break;
        case 'c': options->capability = optarg; break;
        case 'd': options->delay_seconds = parse_delay(optarg); break;
        case 'r': options->reject_requests = 1; break;
        case 'h': return print_usage(0);
        default: return 1;
        }
    }
    if (optind < argc) options->passkey = argv[optind];
    if (optind + 1 < argc) options->device = argv[optind + 1];
    return -1;
}

int check_texts(const AgentOptions &options) {
    const struct {
        const char *what;
        const char *text;
    } texts[] = {{"passkey", options.passkey},
                 {"device", options.device},
                 {"capability", options.capability},
                 {"adapter name", options.adapter_name}};
    for (const auto &t : texts) {
        if (t.text != nullptr && !dbus_validate_utf8(t.text, nullptr)) {
            fprintf(stderr, "Invalid UTF-8 in %s\n", t.what);
            return 1;
        }
    }
    return 0;
}
