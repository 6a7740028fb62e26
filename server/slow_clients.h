// Deadlines for client connections: the time a connection may take to send a request's
// headers (or to start the next one), and to send its body. The HTTP library's own time-out
// is for silence only; a client that trickles a byte at a time is closed here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

struct tracked_connection {
  int fd;
  std::int64_t deadline_ms;  // monotonic
  bool closed_for_time;
  tracked_connection* previous;
  tracked_connection* next;
};

struct connection_table {
  std::mutex lock;
  tracked_connection head;  // sentinel of the circular list
};

void init_connection_table(connection_table& table);

// Milliseconds of the monotonic clock.
std::int64_t monotonic_ms();

// Adds or removes a connection. The library calls the removal before it closes the socket,
// and both run under the table's lock, so no socket is shut after it could be reused.
void track_connection(connection_table& table, tracked_connection& connection);
void untrack_connection(connection_table& table, tracked_connection& connection);

void set_deadline(connection_table& table, tracked_connection& connection, std::int64_t deadline_ms);

// Shuts down (both directions) every connection past its deadline at `now_ms`; the library
// then sees the socket end and releases the connection. Returns how many were shut.
std::size_t shut_overdue_connections(connection_table& table, std::int64_t now_ms);
