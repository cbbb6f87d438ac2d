// korvel export SCRIPT: plays a session script and writes the session's audit export.
#pragma once

#include "command.h"

namespace korvel::cli {

extern const char* const kExportHelp;
int run_export(const Args& args);

}  // namespace korvel::cli
