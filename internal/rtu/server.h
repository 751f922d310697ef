// The Modbus RTU slave on one serial line.
//
// Run opens the device, then reads it in a loop, taking each read as one
// frame: reads under 4 bytes and frames for another unit are dropped, frames
// with a bad CRC are logged and dropped, 0x03 and 0x04 are answered from the
// store, everything else gets an exception reply.
//
// Thread safety: everything runs on the RTU-server worker; the server has no
// lock of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "internal/config/config.h"
#include "internal/context/context.h"
#include "internal/errors/errors.h"
#include "internal/logger/logger.h"
#include "internal/store/store.h"

namespace tervane::rtu {

class Server;

// A server for `config` (copied), reading `store` (borrowed) and logging to
// `lg` (borrowed). Nothing is opened, tested or logged.
std::unique_ptr<Server> NewServer(const config::RTUConfig& config, store::RegisterGetter* store, logger::Logger* lg);

}  // namespace tervane::rtu
