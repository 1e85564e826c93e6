#pragma once

#include "macsim/run_loop.h"

#include <cstdint>

// The Darwin notification centre, within one process: a registration ties a
// notification name to a Mach port and hands out a token; each post of the
// name sends every registration's port a message whose id is its token. The
// simulated Mac's events reach this process through macsim/sim_events.h.

#define NOTIFY_STATUS_OK 0u
#define NOTIFY_STATUS_INVALID_NAME 1u
#define NOTIFY_STATUS_INVALID_TOKEN 2u
#define NOTIFY_STATUS_INVALID_PORT 3u
#define NOTIFY_STATUS_FAILED 1000000u

// With it, *notify_port names an existing port to reuse.
#define NOTIFY_REUSE 0x00000001

uint32_t notify_register_mach_port(const char *name, mach_port_t *notify_port, int flags,
                                   int *out_token);
uint32_t notify_cancel(int token);
uint32_t notify_post(const char *name);
