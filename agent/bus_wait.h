// The agent's own waits: on its bus connection, for a call's reply, and for
// a stop signal. libdbus's blocking waits start their whole timeout again
// after each signal, and dispatch everything queued ahead of what they wait
// for; these wait in slices, sleep on the socket whatever the stop flag says
// while a call waits, and complete no more than they were asked to.

#pragma once

#include <dbus/dbus.h>
#include <poll.h>

#include "agent_state.h"

// The longest the agent waits at a time in its main loop, and the pause
// before trying again what memory ran short for.
constexpr int kSliceMs = 500;

// The monotonic clock, in ms.
long now_ms();

// Waits up to timeout_ms for fds (count may be 0): a stop signal that came
// before the wait, or comes during it, ends it at once. The signal mask the
// agent was started with holds: a stop signal blocked there stays blocked.
void wait_letting_stops_in(pollfd *fds, nfds_t count, int timeout_ms);

// libdbus's default reply timeout, which the agent's calls keep.
constexpr int kReplyTimeoutMs = 25000;

// Sends call and waits for its reply within timeout_ms (the library's
// default reply timeout) counted from the send, as dbus_connection_send_with_reply_and_block
// does, with its texts. A stop signal does not end the wait, nor does any
// message that comes in meanwhile start it again; it sleeps on the socket
// between reads. Only this call is completed: every other message stays
// queued for the main loop, in order. Returns the reply, or null with error
// set.
DBusMessage *call_and_wait(DBusConnection *connection, DBusMessage *call, DBusError *error,
                           int timeout_ms = kReplyTimeoutMs);

// One turn of the main loop: dispatches one message when one is queued and
// returns, so that the loop sees at once what the dispatch set; else waits up
// to a slice for the bus socket (a stop signal ends the wait) and reads and
// writes what it can. A message offered again for want of memory, or a queue
// that can't be read for want of it, costs a pause of a slice, not a busy
// loop. False once the connection is gone and nothing is left to dispatch.
bool run_slice(DBusConnection *connection);
