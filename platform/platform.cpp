#include "platform/platform.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace zeffra::platform {
namespace {
std::atomic<Backend*> gBackend{nullptr};
}  // namespace

void install(Backend* backend) { gBackend.store(backend); }
bool installed() { return gBackend.load() != nullptr; }

Backend& backend() {
  Backend* b = gBackend.load();
  if (!b) {
    std::fputs("zeffra: no platform backend installed\n", stderr);
    std::abort();
  }
  return *b;
}

Clock& clock() { return backend().clock(); }
SystemFacts& facts() { return backend().facts(); }
Registry& registry() { return backend().registry(); }
Files& files() { return backend().files(); }
Session& session() { return backend().session(); }

ScopedBackend::ScopedBackend(Backend& backend) : previous_(gBackend.exchange(&backend)) {}
ScopedBackend::~ScopedBackend() { gBackend.store(previous_); }

}  // namespace zeffra::platform
