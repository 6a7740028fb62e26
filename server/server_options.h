// The command line of rizuzov-server.
#pragma once

#include <string>

#include "server/http_service.h"

enum server_mode { mode_serve, mode_help, mode_version, mode_health_check };

struct server_options {
  server_mode mode;
  service_settings settings;
  std::string listen;      // as given, for the messages
  std::string point_path;  // empty: the installed point
  std::string error;       // empty when the command line is valid
  bool allow_demo_point;   // serve the public demo point on an address other than loopback
  bool log_json;           // --log-format json: one JSON object per line
};

// Parses argv[1..argc). Defaults: 127.0.0.1:8080, the installed point, one thread per
// processor, 1024 connections (64 per address), 10 s for headers, 60 s for a body (at least
// 1,000 bytes/s after the first 10 s), 256 MB of uploads in memory, no delay before a stop and
// 10 s to drain then.
server_options parse_server_options(int argc, const char* const* argv);

// Parses "ADDRESS:PORT", "[IPv6]:PORT" (numeric addresses only) into `settings`.
bool parse_listen_address(const std::string& text, service_settings& settings);

extern const char server_usage[];
extern const char server_help[];
