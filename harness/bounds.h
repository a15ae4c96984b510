// The harness's time bounds, from tools/bounds.env, which says why each is
// what it is. Each detects a hang; none demands speed.
#pragma once

#include "harness_bounds.h"

namespace harness {

// A child to start answering, to answer or to end, where a test names no
// bound of its own.
constexpr int kChildWaitMs = VANTOR_BOUND_CHILD_WAIT_S * 1000;
// Something the test drives itself: a thread, its own connections.
constexpr int kInProcessWaitMs = VANTOR_BOUND_IN_PROCESS_WAIT_S * 1000;
// A program that a benchmark runs to measure it.
constexpr int kBenchRunMs = VANTOR_BOUND_BENCH_RUN_S * 1000;
// One run of a flow in the fault stages, and one of its requests.
constexpr int kFaultRunBoundMs = VANTOR_BOUND_FAULT_RUN_BOUND_S * 1000;
constexpr int kFaultStepMs = VANTOR_BOUND_FAULT_STEP_S * 1000;
// How long a stop signal that keeps coming is sent.
constexpr int kRepeatWindowMs = VANTOR_BOUND_STOP_REPEAT_WINDOW_S * 1000;
// How long a quiet flow leaves its program without a request.
constexpr int kFaultQuietMs = VANTOR_BOUND_FAULT_QUIET_S * 1000;

} // namespace harness
