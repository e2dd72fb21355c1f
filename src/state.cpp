// The run's one state, which every step sets and an ending run reads.
#include "state.h"

SignalState G_signal_state;
