// Deadlines and caps for client connections, decided from what each connection is doing now.
// The HTTP library's own time-out closes a body silent too long (set per connection by the
// service); here a client that trickles a byte at a time, or never finishes its headers, is
// closed at its deadline, a connection over the per-address cap (the server's one cap per
// address) is marked to be told 503, and when the server is full a connection of the address
// holding most makes room: the one silent longest, never a new one while older silent ones
// are there. Upload memory likewise: silent bodies give theirs back, and many bodies of one
// address hold no more than its share.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

enum connection_phase : unsigned char {
  phase_headers,    // connected, or between requests: the request's headers not complete
  phase_body,       // receiving a body
  phase_answering,  // the answer is being computed or sent: never made room from
};

struct tracked_connection {
  int fd;
  std::int64_t deadline_ms;  // monotonic
  std::int64_t active_ms;    // when it last showed progress: connected, bytes of a body, an answer
  std::uint64_t owed;        // bytes of a body declared and not yet received
  std::size_t held;          // of the service's upload memory, by its request's body
  std::size_t counted;       // of `held`, counted for its address in memory_per_address
  connection_phase phase;
  bool over_address_cap;
  bool server_full;  // no connection could make room for it: its request is told 503
  std::atomic<bool> closed_for_time;  // past its deadline, or made room for another
  std::string address;   // the peer's, as bytes of its sockaddr
  void* body;            // the request whose body is read, while it is: for take_back_silent_memory
  tracked_connection* previous;
  tracked_connection* next;
};

// Of one address's bodies still being received, those that hold upload memory: how many, and
// how much together.
struct address_memory {
  std::size_t held;
  unsigned bodies;
};

struct connection_table {
  std::mutex lock;
  tracked_connection head;  // sentinel of the circular list
  std::size_t count;
  std::size_t shut;  // of those counted, shut and not yet released by the library
  std::size_t releasing;  // upload memory held by those shut, given back once the library releases them
  std::unordered_map<std::string, unsigned> per_address;
  std::unordered_map<std::string, address_memory> memory_per_address;  // no entry for none held
};

void init_connection_table(connection_table& table);

// Milliseconds of the monotonic clock.
std::int64_t monotonic_ms();

// The bytes that identify a peer: its family and address, not its port.
std::string address_key(const sockaddr* address);

// Adds a connection and counts it for its address; marks it over_address_cap when its address
// then holds more than `per_address_cap`. May throw std::bad_alloc, adding nothing then.
void track_connection(connection_table& table, tracked_connection& connection, unsigned per_address_cap);
// Removes it. The library calls this before it closes the socket, and both run under the
// table's lock, so no socket is shut after it could be reused.
void untrack_connection(connection_table& table, tracked_connection& connection);

void set_deadline(connection_table& table, tracked_connection& connection, connection_phase phase,
                  std::int64_t deadline_ms);
// Progress at `now_ms`, with `owed` bytes of its body still to come and `held` bytes of upload
// memory held by it.
void note_progress(connection_table& table, tracked_connection& connection, std::int64_t now_ms,
                   std::uint64_t owed, std::size_t held);

// A connection that has shown nothing for this long is no longer new: it makes room before
// any that has.
constexpr std::int64_t fresh_ms = 1000;

// Behind a trusted proxy the library sees one peer for many clients: each client is counted
// here, per request, under the same cap and in the same table as a peer's connections.
// The key of a client named by its numeric text: never a peer's key. May throw std::bad_alloc.
std::string client_key(const std::string& client);
// Counts one more request for the client of `key` and returns its count with this one.
// Every call is matched by one release_client_slot, whether over a cap or not.
unsigned take_client_slot(connection_table& table, const std::string& key);
// Gives one back; the entry goes when its count reaches 0.
void release_client_slot(connection_table& table, const std::string& key);

// Connections open and not shut.
std::size_t open_connections(connection_table& table);

// Shuts down (both directions) every connection past its deadline at `now_ms`; the library
// then sees the socket end and releases the connection. Returns how many were shut.
std::size_t shut_overdue_connections(connection_table& table, std::int64_t now_ms);

// The request whose body the connection reads from now (nullptr: none any more). The request
// is not reached through the table after this returns with nullptr.
void watch_body(connection_table& table, tracked_connection& connection, void* body);

// Bodies silent for `silent_ms` or more hold upload memory that nothing uses: while together
// they hold more than `allowed`, the one silent longest gives its memory back in place, through
// `give_back(body, context)`, which returns the bytes it freed (0 when it cannot now). The
// connection stays open: closed, a client would come straight back with another body.
// Returns how many gave theirs back. give_back runs under the table's lock.
std::size_t take_back_silent_memory(connection_table& table, std::size_t allowed, std::int64_t silent_ms,
                                    std::int64_t now_ms, std::size_t (*give_back)(void* body, void* context),
                                    void* context);

// The connections a browser opens to one server at most.
constexpr unsigned browser_connections = 6;

// Once the uploads in flight hold `total` bytes, more than `level`: whether the address of
// `connection` holds more of it than its share (the level split evenly between the addresses
// holding some) with more bodies than a browser sends at once, counting bodies still being
// received: bodies complete and waiting for their answers are not held against it. Many bodies of a few addresses,
// arriving at once, then cannot hold the memory of all; a browser's or a script's never are.
bool over_address_share(connection_table& table, const tracked_connection& connection, std::size_t total,
                        std::size_t level);

// Upload memory spent: shuts bodies silent for fresh_ms or more that hold some, other than
// `keep`, silent longest first, until those shut and not yet released hold `needed` bytes or
// more. Returns whether they do; `shut` how many it shut.
bool make_memory(connection_table& table, std::size_t needed, tracked_connection* keep, std::int64_t now_ms,
                 std::size_t& shut);

// While more than `cap` connections are open at `now_ms`, shuts one, other than `keep` and
// those being answered: over its address's cap first; then one silent for fresh_ms or more;
// then of the address holding most connections; then the one silent longest; then the one
// owing most bytes. Marks `keep` server_full when none could make room. Returns how many.
std::size_t make_room(connection_table& table, std::size_t cap, tracked_connection* keep, std::int64_t now_ms);
