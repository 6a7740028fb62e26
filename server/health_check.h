// rizuzov-server --health-check: asks a running server for GET /healthz, for a container's
// health check (the image holds no HTTP client but the server itself).
#pragma once

#include "server/http_service.h"

// 0 when the server at `settings.address` answers /healthz with 200 within 5 s; 1 otherwise,
// with the reason on standard error. An unspecified address (0.0.0.0, ::) is asked on
// loopback.
int check_health(const service_settings& settings);
