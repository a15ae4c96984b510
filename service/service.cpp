// service: lists the services registered with the Binder service manager,
// checks for one, or sends one transaction to one and prints the reply.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <new>

#include <binder/IBinder.h>
#include <binder/IInterface.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/TextOutput.h>
#include <utils/String16.h>
#include <utils/String8.h>
#include <utils/StrongPointer.h>
#include <utils/Vector.h>

#include "call_args.h"
#include "descriptor.h"
#include "run_state.h"
#include "text_line.h"

using android::aerr;
using android::aout;

namespace {

// "+": scanning stops at the first word that is not an option, as POSIX has
// it, so a command's own words (a negative number among them) stay words.
constexpr char kOptions[] = "+h?";

constexpr char kUsage[] = "Usage: service [-h|-?]\n"
                          "       service list\n"
                          "       service check SERVICE\n"
                          "       service call SERVICE CODE [i32 INT | s16 STR] ...\n"
                          "Options:\n"
                          "   i32: Write the integer INT into the send parcel.\n"
                          "   s16: Write the UTF-16 string STR into the send parcel.\n";

// The exit status when the standard streams failed: a write to standard
// output, or a closed standard output or error with no /dev/null for it.
constexpr int kStreamFailure = 30;

// The exit status when a heap allocation failed: the run cannot go on, and
// what it printed so far is all there is.
constexpr int kOutOfMemory = 40;
constexpr char kOutOfMemoryMessage[] = "service: Out of memory\n";

// Installed as the new-handler: operator new, in the tool and in the
// libraries it links, calls it when the heap is exhausted. Nothing is
// flushed or released on the way out; the message goes out with write(2),
// which needs no memory.
[[noreturn]] void out_of_memory() {
    ssize_t unused = write(STDERR_FILENO, kOutOfMemoryMessage, sizeof(kOutOfMemoryMessage) - 1);
    (void)unused;
    _exit(kOutOfMemory);
}

// A closed standard descriptor would be handed to the Binder connection, and
// the listing would then be written into it. Fills each gap with /dev/null.
// Standard output is opened as a path only (O_PATH): its number stays taken,
// yet the output written to it fails (EBADF), as it would have on the closed
// descriptor, and a run with output to give ends with status 30. Standard
// input, which the tool never reads, may stay closed when that fails; false
// (errno kept) when standard output or error cannot be filled.
bool fill_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int mode[] = {O_RDONLY, O_PATH, O_WRONLY};
        int opened = open("/dev/null", mode[fd]);
        if (opened == fd || (opened < 0 && fd == STDIN_FILENO)) continue;
        if (opened >= 0) { // it took a lower gap: /dev/null came late
            close(opened);
            errno = EBADF;
        }
        return false;
    }
    return true;
}

// The output is the tool's result: a run whose output was lost fails, with the
// error said once. The stream keeps its first failed write's error, and
// printing nothing asks for it. A status already set by a failure stands.
int check_output(int status) {
    android::status_t error = aout.print("", 0);
    if (error == android::OK) return status;
    aerr << "service: " << strerror(-error) << "\n";
    return status != 0 ? status : kStreamFailure;
}

void write_usage() {
    aout.print(kUsage, strlen(kUsage));
}

void read_options(int argc, char **argv, RunState *state) {
    int option;
    while ((option = getopt(argc, argv, kOptions)) != -1) {
        if (option == 'h' || option == '?') state->show_usage = true;
    }
    state->cursor = optind;
}

bool is_empty(const android::sp<android::IBinder> &service) {
    return service == nullptr;
}

bool is_empty(const android::Vector<android::String16> &services) {
    return services.size() == 0;
}

// Asks the manager with `ask`. An empty answer is also what a call the
// driver refused leaves (out of memory, say), and what a manager lost on the
// way leaves: the question is asked again, and an empty answer stands only
// once the manager still answers a ping (any status but a dead object); else
// the run ends saying so, once its output is written.
template <typename Ask> auto ask_manager(RunState *state, Ask ask) -> decltype(ask()) {
    auto answer = ask();
    if (!is_empty(answer)) return answer;
    answer = ask();
    state->manager_lost =
        is_empty(answer) &&
        android::IInterface::asBinder(state->manager)->pingBinder() == android::DEAD_OBJECT;
    return answer;
}

void run_check(int argc, char **argv, RunState *state) {
    if (++state->cursor >= argc)
        return report_usage_error(state, "service: No service specified for check");
    const char *name = argv[state->cursor++];
    android::sp<android::IBinder> service =
        ask_manager(state, [&] { return state->manager->checkService(android::String16(name)); });
    aout << "Service " << name << (service == nullptr ? ": not found" : ": found") << "\n";
}

// Each line goes to the stream as one piece: with thousands of services, a
// write for each part of a line costs more than the lookups. The lines are
// made in one buffer, kept from line to line.
void run_list(RunState *state) {
    ++state->cursor;
    android::Vector<android::String16> services =
        ask_manager(state, [&] { return state->manager->listServices(); });
    TextLine line;
    line.append("Found ", 6);
    line.append_decimal(static_cast<unsigned int>(services.size()));
    line.append(" services:\n", 11);
    line.print(aout);
    for (size_t i = 0; i < services.size(); ++i) {
        android::sp<android::IBinder> service = state->manager->checkService(services[i]);
        android::String16 descriptor = query_interface_descriptor(service);
        line.clear();
        line.append_decimal(static_cast<unsigned int>(i));
        line.append("\t", 1);
        line.append_narrowed(services[i]);
        line.append(": [", 3);
        line.append_narrowed(descriptor);
        line.append("]\n", 2);
        line.print(aout);
    }
}

void run_call(int argc, char **argv, RunState *state) {
    ++state->cursor;
    if (state->cursor >= argc)
        return report_usage_error(state, "service: No service specified for call");
    if (state->cursor + 1 >= argc)
        return report_usage_error(state, "service: No code specified for call");
    const char *name = argv[state->cursor++];
    const char *code_word = argv[state->cursor++];
    android::sp<android::IBinder> service = state->manager->checkService(android::String16(name));
    android::String16 descriptor = query_interface_descriptor(service);
    uint32_t code = static_cast<uint32_t>(parse_int32(code_word));
    if (service == nullptr || descriptor.size() == 0) {
        aerr << "service: Service " << name << " does not exist"
             << "\n";
        state->status = 10;
        return;
    }
    android::Parcel request, reply;
    request.writeInterfaceToken(descriptor);
    read_call_args(argc, argv, state, request);
    service->transact(code, request, &reply, 0); // a failed call still prints its reply
    aout << "Result: ";
    reply.print(aout, 0);
    aout << "\n";
}

// Runs the command at the cursor; its references and parcels are gone when
// this returns.
void run_command(int argc, char **argv, RunState *state) {
    const char *command = argv[state->cursor];
    if (strcmp(command, "check") == 0)
        run_check(argc, argv, state);
    else if (strcmp(command, "list") == 0)
        run_list(state);
    else if (strcmp(command, "call") == 0)
        run_call(argc, argv, state);
    else
        report_usage_error(state, "service: Unknown command ", command);
}

int run(int argc, char **argv) {
    RunState state;
    state.manager = android::defaultServiceManager();
    fflush(stdout);
    if (state.manager == nullptr) {
        aerr << "service: Unable to get default service manager!"
             << "\n";
        return 20;
    }
    read_options(argc, argv, &state);
    if (state.cursor >= argc || state.show_usage) {
        write_usage();
        return 0;
    }
    run_command(argc, argv, &state);
    if (state.show_usage) write_usage();
    if (state.manager_lost) {
        aerr << "service: Lost the service manager"
             << "\n";
        return 20;
    }
    return state.status;
}

} // namespace

int main(int argc, char **argv) {
    std::set_new_handler(out_of_memory);
    // A reader that went away ends the tool quietly, as it ends any other
    // program in a pipeline, even when the caller left SIGPIPE ignored. The
    // transports send with MSG_NOSIGNAL: a lost manager is no signal.
    signal(SIGPIPE, SIG_DFL);
    if (!fill_standard_descriptors()) {
        aerr << "service: /dev/null: " << strerror(errno) << "\n";
        return kStreamFailure;
    }
    return check_output(run(argc, argv));
}
