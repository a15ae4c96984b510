// servicemanager: a stand-in of the Binder service manager. It listens on a
// Unix socket, or with --kernel is the context manager of the kernel driver,
// and serves a fixed list of simulated services, each answering as its entry
// says; on the socket a malformed frame closes only that one connection.

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "kernel_server.h"
#include "service_table.h"
#include "socket_server.h"

namespace {

// Turns the command line into one Options value, opens the log, installs the stop handler and
// passes the service table to the kernel server or the socket server, whose return value becomes
// the exit status. The whole command line, service files included, is read before the log is
// opened or a server starts, so a bad one ends with status 2 and the usage text. The signal
// handler reaches the running server through stop_requested, which the server gets by pointer.
constexpr char kUsage[] =
    "Usage: servicemanager [--log FILE] [--services FILE] [--manager-status N] SOCKET\n"
    "                      [NAME:DESCRIPTOR[:BEHAVIOUR]]...\n"
    "       servicemanager --kernel [--log FILE] [--services FILE] [--manager-status N]\n"
    "                      [NAME:DESCRIPTOR[:BEHAVIOUR]]...\n"
    "  DESCRIPTOR: the text, or @fail, @empty, @garbage, @close, @short\n"
    "  BEHAVIOUR for other codes: echo (default), reply=HEX, status=N, close, short, exit,\n"
    "  sleep=MS (echo after MS ms)\n"
    "  On the kernel driver close answers status -32, and short a 2-byte status.\n"
    "  --manager-status N: the manager answers every request, the ping included,\n"
    "  with status N (not 0) and no data.\n";

volatile sig_atomic_t stop_requested = 0;

struct Options {
    const char *log_path = nullptr;
    const char *socket_path = nullptr;
    bool kernel = false;
    ServiceTable table;
};

// Does no more than set the flag, because few calls are allowed in a signal handler; closing down
// is left to the serving loop.
void on_stop(int) {
    stop_requested = 1;
}

// A non-zero status in 32 bits from `text`; false when it holds anything else.
bool parse_status(const char *text, int32_t *status) {
    char *end = nullptr;
    // strtol reports overflow through errno and does not clear it on success, so an old value
    // would look like a failure.
    errno = 0;
    long value = strtol(text, &end, 10);
    // Zero is refused because a manager_status of 0 means normal answers. Where long has 64 bits,
    // 2147483648 parses without error and is stopped by the INT32_MAX test.
    if (end == text || *end != '\0' || errno != 0 || value == 0 || value < INT32_MIN ||
        value > INT32_MAX)
        return false;
    *status = static_cast<int32_t>(value);
    return true;
}

bool read_options(int argc, char **argv, Options *options) {
    static const option kLong[] = {{"log", required_argument, nullptr, 'l'},
                                   {"services", required_argument, nullptr, 's'},
                                   {"kernel", no_argument, nullptr, 'k'},
                                   {"manager-status", required_argument, nullptr, 'm'},
                                   {nullptr, 0, nullptr, 0}};
    std::string error;
    int opt;
    // The leading + stops parsing at the first word that is not an option, so options must come
    // before SOCKET and the entries. --manager-status takes the next word even when it starts with
    // a dash, as in -1.
    while ((opt = getopt_long(argc, argv, "+l:s:", kLong, nullptr)) != -1) {
        if (opt == 'l')
            options->log_path = optarg;
        else if (opt == 'k')
            options->kernel = true;
        else if (opt == 'm' && parse_status(optarg, &options->table.manager_status))
            continue;
        else if (opt == 'm')
            return fprintf(stderr, "servicemanager: bad status: %s\n", optarg), false;
        else if (opt == 's' && add_services_from_file(&options->table, optarg, &error))
            continue;
        else if (opt == 's')
            return fprintf(stderr, "servicemanager: %s\n", error.c_str()), false;
        else
            return false;
    }
    // On the socket the first remaining word is the path and the rest are entries; with --kernel
    // each remaining word is an entry.
    if (!options->kernel && optind >= argc) return false;
    if (!options->kernel) options->socket_path = argv[optind++];
    for (; optind < argc; ++optind) {
        if (add_service(&options->table, argv[optind], &error)) continue;
        fprintf(stderr, "servicemanager: %s\n", error.c_str());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    Options options;
    if (!read_options(argc, argv, &options)) {
        fputs(kUsage, stderr);
        return 2;
    }
    // A negative descriptor means no log.
    int log = -1;
    if (options.log_path != nullptr &&
        (log = open(options.log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)) < 0) {
        fprintf(stderr, "servicemanager: %s: %s\n", options.log_path, strerror(errno));
        return 1;
    }
    struct sigaction action = {};
    action.sa_handler = on_stop; // no SA_RESTART: poll returns on the signal
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    if (options.kernel) return serve_kernel(options.table, log, &stop_requested);
    return serve_socket(options.table, options.socket_path, log, &stop_requested);
}
