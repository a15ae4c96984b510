// Storage of the agent's stop flag.

#include "agent_state.h"

volatile sig_atomic_t agent_interrupted;
