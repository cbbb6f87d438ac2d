// korvel check FILE...: each policy document checked as korvel_check_policies_yaml checks it.
#pragma once

#include "command.h"

namespace korvel::cli {

extern const char* const kCheckHelp;
int run_check(const Args& args);

}  // namespace korvel::cli
