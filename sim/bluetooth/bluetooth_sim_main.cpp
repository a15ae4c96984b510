// The simulated Bluetooth daemon as a program for the demo: joins the bus
// named by DBUS_SYSTEM_BUS_ADDRESS and follows commands from standard input.

#include <stdio.h>
#include <stdlib.h>

#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bluetooth_sim.h"

namespace {

// Drives one BluetoothSim from standard input, a command a line, and prints what passes as
// "daemon:" lines. main() needs a bus address and a name the bus does not refuse, then hands each
// line to run_command(), which waits for a call, calls or pings the agent, or gives up the name. A
// wait that times out ends the program with status 1, the end of the input with 0, and an unknown
// command is just reported.
std::string join(const std::vector<std::string> &words) {
    std::string text;
    for (const std::string &w : words)
        text += (text.empty() ? "" : ", ") + w;
    return text;
}

// Argument types of the agent's methods, by member.
const std::map<std::string, std::string> kAgentSignatures = {
    {"RequestPinCode", "o"}, {"RequestPasskey", "o"}, {"RequestConfirmation", "ou"},
    {"Authorize", "os"},     {"Cancel", ""},          {"Release", ""},
};

// Converts each word by the signature letter at its position and drops the surplus: "Authorize
// /dev/a x y" sends the path and x. A member missing from the table has an empty signature, so its
// words are printed but not sent.
void call_agent(BluetoothSim &sim, const std::string &member,
                const std::vector<std::string> &args) {
    auto it = kAgentSignatures.find(member);
    std::string signature = it != kAgentSignatures.end() ? it->second : "";
    printf("daemon: calls %s(%s)\n", member.c_str(), join(args).c_str());
    SimReply reply = sim.call_agent(member, [&](sdbus::Message &m) {
        for (size_t i = 0; i < args.size() && i < signature.size(); i++) {
            if (signature[i] == 'o') m << sdbus::ObjectPath(args[i]);
            if (signature[i] == 'u') m << static_cast<uint32_t>(strtoul(args[i].c_str(), 0, 10));
            if (signature[i] == 's') m << args[i];
        }
    });
    if (reply.ok)
        printf("daemon: agent replied (%s)\n", join(reply.values).c_str());
    else
        printf("daemon: agent answered error %s \"%s\"\n", reply.error_name.c_str(),
               reply.error_message.c_str());
}

// Runs one command line; false ends the program.
bool run_command(BluetoothSim &sim, const std::string &line, std::map<std::string, size_t> &seen) {
    std::istringstream in(line);
    std::string verb, word;
    std::vector<std::string> args;
    in >> verb;
    while (in >> word)
        args.push_back(word);
    if (verb == "wait" && args.size() == 1) {
        SimCall call;
        // The count starts at 0 and is raised before the wait, so the first wait for a member asks
        // for its call 1 and the next for call 2, even if both have already come.
        if (!sim.wait_for_call(args[0], harness::kChildWaitMs, &call, ++seen[args[0]])) {
            printf("daemon: no %s call came\n", args[0].c_str());
            return false;
        }
        printf("daemon: received %s(%s)\n", call.member.c_str(), join(call.args).c_str());
    } else if (verb == "call" && !args.empty()) {
        call_agent(sim, args[0], std::vector<std::string>(args.begin() + 1, args.end()));
    } else if (verb == "ping") {
        if (!sim.ping_agent()) printf("daemon: the agent does not answer\n");
    } else if (verb == "leave") {
        sim.release_name();
        printf("daemon: left the bus\n");
    } else if (!verb.empty() && verb[0] != '#') {
        // A known verb with the wrong number of words, such as a bare "wait", lands here too.
        // Blank lines and lines starting with # are passed over.
        printf("daemon: unknown command: %s\n", line.c_str());
    }
    return true;
}

} // namespace

int main() {
    // Output to a pipe would otherwise be held in a full buffer, and a reader would not see it in
    // step with the commands.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const char *address = getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (address == nullptr || *address == '\0') {
        fputs("bluetooth-sim: DBUS_SYSTEM_BUS_ADDRESS is not set\n", stderr);
        return 1;
    }
    try {
        BluetoothSim sim(address);
        // A name queued behind another owner is not a refusal, so the program then goes on.
        if (!sim.name_refused().empty()) {
            fprintf(stderr, "bluetooth-sim: can't own %s: %s\n", "org.quillet",
                    sim.name_refused().c_str());
            return 1;
        }
        std::map<std::string, size_t> seen;
        std::string line;
        while (std::getline(std::cin, line)) {
            if (!run_command(sim, line, seen)) return 1;
        }
    } catch (const sdbus::Error &e) {
        fprintf(stderr, "bluetooth-sim: %s: %s\n", e.getName().c_str(), e.getMessage().c_str());
        return 1;
    }
    return 0;
}
