// korvel verify AUDIT: checks an audit export offline with korvel_verify_export.
#pragma once

#include "command.h"

namespace korvel::cli {

extern const char* const kVerifyHelp;
int run_verify(const Args& args);

}  // namespace korvel::cli
