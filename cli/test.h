// korvel test FILE-or-DIR...: plays every session script and checks its expectations.
#pragma once

#include "command.h"

namespace korvel::cli {

extern const char* const kTestHelp;
int run_test(const Args& args);

}  // namespace korvel::cli
