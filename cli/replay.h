// korvel replay FILE: plays a session script and prints each decision and explanation.
#pragma once

#include "command.h"

namespace korvel::cli {

extern const char* const kReplayHelp;
int run_replay(const Args& args);

}  // namespace korvel::cli
