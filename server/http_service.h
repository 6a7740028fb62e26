// The HTTP side of the service: libmicrohttpd owns the sockets, the threads and the parsing;
// its callbacks hand each request to request_answer.h's function and its answer back, and
// keep the deadlines, the per-address counts, the metrics and the log.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "server/api_answer.h"
#include "server/client_address.h"

struct service_settings {
  sockaddr_storage address;
  socklen_t address_length;
  unsigned threads;
  unsigned max_connections;          // beyond it, the slowest make room, or new requests get 503
  unsigned max_connections_per_ip;   // per address, or per client behind a trusted proxy: beyond it
                                     // requests get 503 (the library refuses twice as many outright)
  unsigned header_timeout_s;         // headers of a request, or the wait for the next one
  unsigned body_timeout_s;           // from the headers to the end of the body
  unsigned min_upload_rate;          // bytes per second a body must keep up after header_timeout_s
  std::size_t upload_memory_budget;  // bytes of uploads held at once, over all requests
  unsigned shutdown_delay_s;         // how long a stop goes on accepting, not ready, first
  unsigned drain_timeout_s;          // how long a stop waits for requests in flight
  point_source point;
  // Peers whose forwarding header names the client (for the log and the per-address cap).
  std::vector<address_prefix> trusted_proxies;
  forwarding_header proxy_header;
  bool log_json;  // the log's lines as JSON objects
};

struct service;

// Starts listening and serving on threads of its own. nullptr on failure, with the reason
// written into `error`.
service* start_service(const service_settings& settings, char* error, std::size_t error_size);

// The port the service listens on (the one chosen when 0 was asked for).
unsigned service_port(const service* s);

// Reports the service not ready (/readyz 503) and ends each connection with its next answer,
// while it goes on accepting: for the shutdown delay, so that a load balancer stops sending
// before the listener closes.
void begin_stop(service* s);

// Stops accepting connections, lets the requests in flight finish (up to the drain time),
// then closes everything and frees `s`.
void stop_service(service* s);
