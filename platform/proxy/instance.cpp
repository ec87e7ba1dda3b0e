/*
 * Owns an Engine and forwards to it: createFromJson loads the config, create builds the engine,
 * and an Instance exists only once that build succeeded.
 */
#include "platform/proxy/instance.h"

#include "platform/proxy/dns.h"
#include "platform/proxy/engine.h"
#include "platform/proxy/loader.h"

namespace tessaline::proxy {

Instance::Instance(std::unique_ptr<Engine> engine) : engine_(std::move(engine)) {}

Instance::~Instance() {
  // Runs after an explicit close too, so Engine::close must bear a second call. Its error is
  // dropped here.
  close();
}

base::Result<std::unique_ptr<Instance>> Instance::create(Config config, Limits limits) {
  auto engine = std::make_unique<Engine>(std::move(config), limits);
  if (base::Error e = engine->build()) {
    // No Instance owns the engine yet, so its destructor can't do this.
    engine->close();
    return e;
  }
  return std::unique_ptr<Instance>(new Instance(std::move(engine)));
}

base::Error Instance::start() {
  return engine_->start();
}

base::Error Instance::close() {
  return engine_->close();
}

std::optional<uint64_t> Instance::counter(const std::string& name) const {
  if (!engine_->config().stats.enabled) return std::nullopt;
  return engine_->stats().value(name);
}

base::Result<std::unique_ptr<Instance>> createFromJson(std::string_view document, Limits limits) {
  auto config = loadConfig(document);
  if (!config) return config.error();
  return Instance::create(std::move(*config), limits);
}

}  // namespace tessaline::proxy
