// The proxy engine's packet device: the Wintun adapter its "tun" inbound
// names, opened when it exists and created otherwise, with one session.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "platform/netstack/stack.h"
#include "platform/win/windows_base.h"

namespace tessaline {

// The adapter GUID the engine asks for: the same name always gives the same one.
win::GUID engineAdapterGuid(const std::string& name);

base::Result<std::shared_ptr<netstack::TunDevice>> openEngineTun(const std::string& name,
                                                                 uint32_t mtu);

// Registers openEngineTun with the engine; once, at worker start.
void registerEngineTunOpener();

}  // namespace tessaline
