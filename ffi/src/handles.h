// The engine handle behind the C interface's opaque KorvelEngine pointer.
//
// It owns one engine and the lock that serialises every operation on it; the engine has no
// locking of its own. The host creates it only through korvel_engine_new or
// korvel_engine_new_with_options and destroys it only through korvel_engine_free, which never
// runs concurrently with other calls on the same handle.
#pragma once

#include <mutex>

#include "engine.h"
#include "options.h"

struct KorvelEngine {
  KorvelEngine();
  explicit KorvelEngine(korvel::ffi::HostOptions options);
  // A handle around an engine built elsewhere (tests give it a clock they control).
  explicit KorvelEngine(korvel::Engine engine);

  korvel::Engine engine;
  std::mutex lock;
};
