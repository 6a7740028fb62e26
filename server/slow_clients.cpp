// The table of open connections and their deadlines, swept by one thread.
#include "server/slow_clients.h"

#include <netinet/in.h>

#include <algorithm>
#include <ctime>
#include <new>
#include <vector>

namespace {

// Under the table's lock, after its held memory, phase or shutting changed: what the connection
// holds counted for its address while it receives a body and is not shut. Short of memory for
// the address's entry, the address is not counted (it only escapes its share).
void recount(connection_table& table, tracked_connection& connection) {
  const std::size_t before = connection.counted;
  const std::size_t after = !connection.closed_for_time && connection.phase == phase_body ? connection.held : 0;
  if (before == after) return;
  auto found = table.memory_per_address.find(connection.address);
  if (found == table.memory_per_address.end()) {
    if (before > 0 || after == 0) return;  // its entry could not be made
    try {
      found = table.memory_per_address.emplace(connection.address, address_memory{0, 0}).first;
    } catch (const std::bad_alloc&) {
      return;
    }
  }
  connection.counted = after;
  address_memory& m = found->second;
  m.held = m.held - before + after;
  if (before == 0) ++m.bodies;
  if (after == 0) --m.bodies;
  if (m.bodies == 0) table.memory_per_address.erase(found);
}

}  // namespace

void init_connection_table(connection_table& table) {
  table.head.previous = &table.head;
  table.head.next = &table.head;
  table.count = 0;
  table.shut = 0;
  table.releasing = 0;
}

std::int64_t monotonic_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::string address_key(const sockaddr* address) {
  if (address == nullptr) return {};
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    return std::string("6") + std::string(reinterpret_cast<const char*>(&v6->sin6_addr), sizeof v6->sin6_addr);
  }
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    return std::string("4") + std::string(reinterpret_cast<const char*>(&v4->sin_addr), sizeof v4->sin_addr);
  }
  return {};
}

void track_connection(connection_table& table, tracked_connection& connection, unsigned per_address_cap) {
  const std::lock_guard<std::mutex> held(table.lock);
  const unsigned count = ++table.per_address[connection.address];
  connection.over_address_cap = count > per_address_cap;
  connection.previous = &table.head;
  connection.next = table.head.next;
  table.head.next->previous = &connection;
  table.head.next = &connection;
  ++table.count;
}

void untrack_connection(connection_table& table, tracked_connection& connection) {
  const std::lock_guard<std::mutex> held(table.lock);
  connection.previous->next = connection.next;
  connection.next->previous = connection.previous;
  connection.previous = connection.next = nullptr;
  --table.count;
  if (connection.closed_for_time) {
    --table.shut;
    table.releasing -= connection.held;
  }
  connection.held = 0;
  recount(table, connection);
  const auto found = table.per_address.find(connection.address);
  if (found != table.per_address.end() && --found->second == 0) table.per_address.erase(found);
}

// A peer's key begins with '4' or '6', a client's with 'c'.
std::string client_key(const std::string& client) { return "c" + client; }

unsigned take_client_slot(connection_table& table, const std::string& key) {
  const std::lock_guard<std::mutex> held(table.lock);
  try {
    return ++table.per_address[key];
  } catch (const std::bad_alloc&) {
    return ~0u;  // no memory for one more entry: over any cap, and the release finds none
  }
}

void release_client_slot(connection_table& table, const std::string& key) {
  const std::lock_guard<std::mutex> held(table.lock);
  const auto found = table.per_address.find(key);
  if (found == table.per_address.end()) return;
  if (--found->second == 0) table.per_address.erase(found);
}

void set_deadline(connection_table& table, tracked_connection& connection, connection_phase phase,
                  std::int64_t deadline_ms) {
  const std::lock_guard<std::mutex> held(table.lock);
  connection.phase = phase;
  connection.deadline_ms = deadline_ms;
  recount(table, connection);
}

void note_progress(connection_table& table, tracked_connection& connection, std::int64_t now_ms,
                   std::uint64_t owed, std::size_t held) {
  const std::lock_guard<std::mutex> locked(table.lock);
  connection.active_ms = now_ms;
  connection.owed = owed;
  if (connection.closed_for_time) table.releasing = table.releasing - connection.held + held;
  connection.held = held;
  recount(table, connection);
}

namespace {

// Under the table's lock: shut, its upload memory counted as on its way back.
void shut_one(connection_table& table, tracked_connection& c) {
  c.closed_for_time = true;  // before the library can see the end
  recount(table, c);         // no longer its address's
  shutdown(c.fd, SHUT_RDWR);
  ++table.shut;
  table.releasing += c.held;
}

}  // namespace

// The sweep and make_room shut a socket the library still holds: the library has no call to
// close a connection from another thread, and it calls back nothing while headers arrive or a
// connection waits for its next request. It sees the end on its own thread and releases the
// connection; untrack_connection runs before the library closes the descriptor, under the
// table's lock, so no descriptor is shut after it could be reused.
std::size_t shut_overdue_connections(connection_table& table, std::int64_t now_ms) {
  const std::lock_guard<std::mutex> held(table.lock);
  std::size_t shut = 0;
  for (tracked_connection* c = table.head.next; c != &table.head; c = c->next) {
    if (c->closed_for_time || c->deadline_ms > now_ms) continue;
    shut_one(table, *c);
    ++shut;
  }
  return shut;
}

std::size_t open_connections(connection_table& table) {
  const std::lock_guard<std::mutex> held(table.lock);
  return table.count - table.shut;
}

namespace {

// The order in which connections make room: the greater goes first.
struct eviction_rank {
  bool over_cap;
  bool stale;
  unsigned address_count;
  std::int64_t silence_ms;
  std::uint64_t owed;

  bool operator<(const eviction_rank& other) const {
    if (over_cap != other.over_cap) return !over_cap;
    if (stale != other.stale) return !stale;
    if (address_count != other.address_count) return address_count < other.address_count;
    if (silence_ms != other.silence_ms) return silence_ms < other.silence_ms;
    return owed < other.owed;
  }
};

}  // namespace

std::size_t make_room(connection_table& table, std::size_t cap, tracked_connection* keep, std::int64_t now_ms) {
  const std::lock_guard<std::mutex> held(table.lock);
  // Shut connections leave the table only when the library gets to them: counted out.
  std::size_t open = table.count - table.shut;
  std::size_t shut = 0;
  while (open > cap) {
    tracked_connection* chosen = nullptr;
    eviction_rank chosen_rank{};
    for (tracked_connection* c = table.head.next; c != &table.head; c = c->next) {
      if (c == keep || c->closed_for_time || c->phase == phase_answering) continue;
      const auto found = table.per_address.find(c->address);
      const std::int64_t silence = now_ms - c->active_ms;
      const eviction_rank rank{c->over_address_cap, silence >= fresh_ms,
                               found != table.per_address.end() ? found->second : 0U, silence, c->owed};
      if (chosen == nullptr || chosen_rank < rank) {
        chosen = c;
        chosen_rank = rank;
      }
    }
    if (chosen == nullptr) {
      // Decided here, under the lock: a count read later would include arrivals that have
      // not yet made room themselves.
      if (keep != nullptr) keep->server_full = true;
      break;
    }
    shut_one(table, *chosen);
    --open;
    ++shut;
  }
  return shut;
}

bool make_memory(connection_table& table, std::size_t needed, tracked_connection* keep, std::int64_t now_ms,
                 std::size_t& shut) {
  const std::lock_guard<std::mutex> held(table.lock);
  shut = 0;
  while (table.releasing < needed) {
    tracked_connection* chosen = nullptr;
    for (tracked_connection* c = table.head.next; c != &table.head; c = c->next) {
      if (c == keep || c->closed_for_time || c->phase != phase_body || c->held == 0) continue;
      if (now_ms - c->active_ms < fresh_ms) continue;  // still sending: never closed for memory
      if (chosen == nullptr || c->active_ms < chosen->active_ms ||
          (c->active_ms == chosen->active_ms && c->held > chosen->held)) {
        chosen = c;
      }
    }
    if (chosen == nullptr) return false;
    shut_one(table, *chosen);
    ++shut;
  }
  return true;
}

void watch_body(connection_table& table, tracked_connection& connection, void* body) {
  const std::lock_guard<std::mutex> held(table.lock);
  connection.body = body;
}

std::size_t take_back_silent_memory(connection_table& table, std::size_t allowed, std::int64_t silent_ms,
                                    std::int64_t now_ms, std::size_t (*give_back)(void* body, void* context),
                                    void* context) {
  const std::lock_guard<std::mutex> held(table.lock);
  std::vector<tracked_connection*> silent;
  std::size_t silent_held = 0;
  try {
    for (tracked_connection* c = table.head.next; c != &table.head; c = c->next) {
      if (c->closed_for_time || c->phase != phase_body || c->body == nullptr || c->held == 0) continue;
      if (now_ms - c->active_ms < silent_ms) continue;
      silent.push_back(c);
      silent_held += c->held;
    }
  } catch (const std::bad_alloc&) {
    return 0;  // tried again at the next sweep
  }
  if (silent_held <= allowed) return 0;
  std::sort(silent.begin(), silent.end(), [](const tracked_connection* a, const tracked_connection* b) {
    return a->active_ms != b->active_ms ? a->active_ms < b->active_ms : a->held > b->held;
  });
  std::size_t gave = 0;
  for (tracked_connection* c : silent) {
    if (silent_held <= allowed) break;
    if (give_back(c->body, context) == 0) continue;
    silent_held -= c->held;
    c->held = 0;
    recount(table, *c);
    ++gave;
  }
  return gave;
}

bool over_address_share(connection_table& table, const tracked_connection& connection, std::size_t total,
                        std::size_t level) {
  if (total <= level) return false;
  const std::lock_guard<std::mutex> held(table.lock);
  const auto found = table.memory_per_address.find(connection.address);
  if (found == table.memory_per_address.end() || found->second.bodies <= browser_connections) return false;
  return found->second.held > level / table.memory_per_address.size();
}
