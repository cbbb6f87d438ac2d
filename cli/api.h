// The korvel command's hold on the library: owners for the engine handle and for the buffers
// the library hands out, and the last-error slot read as a message. Only korvel.h is used, as
// any host would.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "korvel.h"

namespace korvel::cli {

struct EngineFree {
  void operator()(KorvelEngine* engine) const { korvel_engine_free(engine); }
};
using EngineHandle = std::unique_ptr<KorvelEngine, EngineFree>;

// Moves a buffer the library handed out into a string and gives the buffer back.
std::string take_buffer(char* buffer, std::uint64_t length);

// The thread's last-error slot: the JSON text stored there, or nothing when it is empty.
std::optional<std::string> take_last_error();

// The "error" member of the slot's {"error":"..."}, or the slot's text as it stands.
std::string last_error_message();

}  // namespace korvel::cli
