// The table of open connections and their deadlines, swept by one thread.
#include "server/slow_clients.h"

#include <sys/socket.h>

#include <ctime>

// Keeps the open connections in a circular list around a sentinel and shuts those whose deadline
// has come. An empty list is the head linked to itself, so this must run before any other use of
// the table; adding and removing then need no null tests. The nodes are the caller's and must stay
// in place until untracked.
void init_connection_table(connection_table& table) {
  table.head.previous = &table.head;
  table.head.next = &table.head;
}

std::int64_t monotonic_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void track_connection(connection_table& table, tracked_connection& connection) {
  const std::lock_guard<std::mutex> held(table.lock);
  connection.previous = &table.head;
  connection.next = table.head.next;
  table.head.next->previous = &connection;
  table.head.next = &connection;
}

void untrack_connection(connection_table& table, tracked_connection& connection) {
  const std::lock_guard<std::mutex> held(table.lock);
  connection.previous->next = connection.next;
  connection.next->previous = connection.previous;
  connection.previous = connection.next = nullptr;
}

void set_deadline(connection_table& table, tracked_connection& connection, std::int64_t deadline_ms) {
  const std::lock_guard<std::mutex> held(table.lock);
  connection.deadline_ms = deadline_ms;
}

std::size_t shut_overdue_connections(connection_table& table, std::int64_t now_ms) {
  const std::lock_guard<std::mutex> held(table.lock);
  std::size_t shut = 0;
  for (tracked_connection* c = table.head.next; c != &table.head; c = c->next) {
    // A connection that was shut stays listed until it is untracked; the flag keeps later sweeps
    // from shutting and counting it again. A deadline equal to `now_ms` is already overdue.
    if (c->closed_for_time || c->deadline_ms > now_ms) continue;
    shutdown(c->fd, SHUT_RDWR);
    c->closed_for_time = true;
    ++shut;
  }
  return shut;
}
