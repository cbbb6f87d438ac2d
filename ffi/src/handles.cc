#include "handles.h"

#include <utility>

namespace {

korvel::Engine engine_for(korvel::ffi::HostOptions options) {
  if (options.builtin_rules) return korvel::Engine(std::move(options.engine));
  return korvel::Engine::new_with_policies(std::move(options.engine), {});
}

}  // namespace

// Without options: the session mode, in which every event derives from all earlier ones.
KorvelEngine::KorvelEngine() : engine(korvel::EdgeMode::Session) {}

KorvelEngine::KorvelEngine(korvel::ffi::HostOptions options) : engine(engine_for(std::move(options))) {}

KorvelEngine::KorvelEngine(korvel::Engine engine) : engine(std::move(engine)) {}
