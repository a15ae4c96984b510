// Storage of the agent's process-wide state.

#include "agent_state.h"

AgentState agent_state;
