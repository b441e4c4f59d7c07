// Shared inside the stand-in only. Settings are read from the environment at each use,
// so that a test (or an operator) can point one process at its own directories.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hub/hub.h"

const char *hub_setting(const char *name, const char *fallback);
// A positive byte count from the environment, or the fallback when unset or malformed.
int hub_size_setting(const char *name, int fallback);
// "$HUB_DIR/<entity>" into path; false when it does not fit.
bool hub_socket_path(unsigned entity, char *path, size_t size);

// The entity a handle was opened for (the source of the messages it sends).
uint32_t hub_handle_entity(HubMsgHandle handle);
