#pragma once
// Who the browser drop server lets in, and for how long it listens to them,
// kept apart from the requests themselves: which connections it holds and
// whom a new one displaces, how many failed credential checks it takes, and
// how many pairing requests may wait at once. Each sees only (address,
// state, time) and answers; the server acts on the answers. Pure, like the
// request reader, so that the tests drive it alone.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

namespace kavri::app_net {

// Sums of weights by key (a remote address) over a sliding period, kept in
// sixty slices of it: exact to a slice, and bounded in memory however fast
// marks come. Times in milliseconds of a monotonic clock.
class RecentTally {
 public:
  explicit RecentTally(std::int64_t period_ms);

  void add(const std::string& key, std::int64_t now, std::size_t weight = 1);
  // The sum of what was added for `key` within the period.
  std::size_t of(const std::string& key, std::int64_t now);
  // Whether anything was added for `key` within the period, even nothing.
  bool seen(const std::string& key, std::int64_t now) const;

 private:
  static constexpr std::size_t kSlices = 60;
  struct Counts {
    std::array<std::size_t, kSlices> slices{};
    std::int64_t newest = 0;  // the slice the last mark went to
    std::size_t sum = 0;
    std::int64_t last_added = 0;
  };
  std::int64_t slice_of(std::int64_t t) const { return std::max<std::int64_t>(t, 0) / slice_; }
  // Empties the slices that have left the period by `now`.
  void advance(Counts& c, std::int64_t now) const;
  // Forgets keys with nothing within the period, at most once a second of
  // the clock so that a storm of marks does not walk the map each time.
  void expire(std::int64_t now);

  std::int64_t period_;
  std::int64_t slice_;
  std::unordered_map<std::string, Counts> counts_;
  std::int64_t expired_at_ = 0;
};

// The open connections of one listener: at most `max_total` in all and
// `max_per_address` from one remote address. When the listener is full, a
// connection that has already been answered (it is only waiting for its
// client to stop sending) gives way first, then a connection still reading
// its head: it is the cheapest loss (it has asked for nothing yet). That one
// is taken by what its address did, never by what the listener did to it:
// from the address with the most to its name, the oldest of its
// connections in their heads first, and among addresses with as much the
// oldest connection.
//
// To an address's name within `recent_ms` goes every connection it opened
// that showed no right credential, counted when it ended or was refused,
// whether it went on to a head or not; one more opening for every 25 ms
// such a connection held its place without a head (an address that keeps
// one connection open for a second stands like one that opened forty and
// was answered each time); and once more each time such an end was its own
// doing (closed by its client, or timed out). The end of a connection the
// listener displaced to admit another adds nothing more. While connections
// are open, what they hold in their heads counts too, and so do those an
// address holds in their heads beyond the six a browser opens to one host
// at once.
//
// So a host that keeps opening connections loses its own, whether it never
// finishes them or finishes each at once and comes back for more, even when
// it spreads them over many addresses; a client whose head is late, and
// whose earlier connections the listener displaced, keeps its place; a
// browser's connections, opened together with their heads a moment late,
// weigh what they hold, not how many they are; and its page and upload
// connections, which carry the token, never count.
//
// A newcomer from an address with nothing open and nothing to its name has
// done nothing yet either way, so it would displace anyone with a record. A
// host that comes back from a fresh address each time one of its
// connections is displaced would sweep out, link by link, every address
// with a longer record than a fresh one, a client whose earlier requests
// were answered among them. So all such newcomers together displace at
// most four connections still in their heads a second; beyond that such a
// newcomer takes only the place of a connection already answered or of a
// host holding more in their heads than a browser would, or finds the
// listener full. (Letting it wait for a place that comes free would let
// the sweep go on: the place it takes is one a host's stream wanted back,
// and that stream displaces another.) Times in milliseconds of a monotonic
// clock.
class ConnectionAdmission {
 public:
  using Id = std::uint64_t;

  ConnectionAdmission(std::size_t max_total, std::size_t max_per_address, std::int64_t recent_ms = 60000)
      : max_total_(max_total), max_per_address_(max_per_address), record_(recent_ms) {}

  struct Verdict {
    bool admitted = false;
    // Admitted in place of this connection, which is forgotten here already;
    // the caller closes it.
    std::optional<Id> evicted;
  };
  // A new connection `id` (ids rise with arrival) from `address`.
  Verdict arrive(Id id, const std::string& address, std::int64_t now);
  // The connection has sent its whole head: it no longer gives way.
  void head_read(Id id);
  // The connection's request carries a right credential: its opening does
  // not count for its address.
  void credentialed(Id id);
  // The connection has been answered before its request was read whole and
  // only reads what its client still sends: it gives way before any other.
  void answered(Id id);
  // The connection is gone (closed, or evicted and closed). Unknown ids are
  // ignored.
  void left(Id id, std::int64_t now);

  std::size_t open() const { return entries_.size(); }
  std::size_t in_head() const;
  std::size_t open_from(const std::string& address) const;
  // What `address` has to its name within the recent period, as above,
  // without its connections open now.
  std::size_t record_of(const std::string& address, std::int64_t now) { return record_.of(address, now); }

 private:
  enum class State { Head, Request, Answered };
  struct Entry {
    std::string address;
    std::int64_t opened_at = 0;
    State state = State::Head;
    bool credentialed = false;
  };
  // `displaced`: the listener ends it to admit another.
  void forget(std::map<Id, Entry>::iterator it, std::int64_t now, bool displaced = false);
  // The connection that gives way when the listener is full to a newcomer
  // (to a stranger past the budget, only some); end() when none does.
  std::map<Id, Entry>::iterator choose_evicted(std::int64_t now, bool stranger_past_budget);

  std::size_t max_total_;
  std::size_t max_per_address_;
  std::map<Id, Entry> entries_;  // in arrival order
  std::unordered_map<std::string, std::size_t> per_address_;
  // What counts to each address's name (an opening, an end without a head
  // by its weight) within the recent period.
  RecentTally record_;
  // When newcomers from addresses with nothing to their name displaced a
  // connection in its head, oldest first, within the last second.
  std::deque<std::int64_t> strangers_;
};

// Which credential a failed check was about.
enum class Credential {
  // Six digits: guessed within reach, so every failure counts for its
  // address and for all addresses together.
  Pin,
  // 128 random bits: a wrong guess is no threat to it, so a failure counts
  // for its address only (a host that keeps sending wrong ones is still
  // turned away), never against every other address.
  Token,
};

// Failures counted in a sliding window: `limit` of them within `window`
// close it for a `window` from the last of them. Times in milliseconds of a
// monotonic clock.
class FailureWindow {
 public:
  FailureWindow(int limit, std::int64_t window_ms) : limit_(limit), window_(window_ms) {}

  void failed(std::int64_t now);
  bool closed(std::int64_t now) const { return closed_until_ > now; }
  // Neither closed nor holding a failure within the window: nothing is left
  // to remember.
  bool idle(std::int64_t now);

 private:
  int limit_;
  std::int64_t window_;
  std::deque<std::int64_t> failures_;
  std::int64_t closed_until_ = 0;
};

// Failed checks of the browser credentials (the session token and the drop
// PIN). An address with `max_per_address` failures within `window` is
// answered 429 for a `window` from the last of them; so is every address
// once `max_total` PIN failures from all addresses together fall within a
// `window`, since a host with many addresses would otherwise guess at the
// sum of their rates. A request that carries the right session token is
// never refused: the limits are there for the PIN, and the one who holds
// the token is the one they protect. Times in milliseconds of a monotonic
// clock.
class AttemptLimiter {
 public:
  AttemptLimiter(int max_per_address, int max_total, std::int64_t window_ms)
      : max_per_address_(max_per_address), window_(window_ms), all_(max_total, window_ms) {}

  // Whether a check from `address` is answered 429 now, without checking;
  // never when the request carries the right session token.
  bool locked(const std::string& address, std::int64_t now, bool right_token = false);
  // One more failed check from `address`.
  void failed(const std::string& address, std::int64_t now, Credential which = Credential::Pin);

 private:
  // Forgets addresses with nothing left to remember.
  void expire(std::int64_t now);

  int max_per_address_;
  std::int64_t window_;
  std::unordered_map<std::string, FailureWindow> addresses_;
  FailureWindow all_;
};

// Requests that wait for something scarce (the pairing question the user
// answers): at most `max_per_address` from one address and `max_total` in
// all. A request holds its place from its head until it is answered or its
// connection ends. Until its body is whole it has asked nothing yet: when
// every place is taken, a newcomer takes the place of such a request. Which
// one is decided by what its address did: the one from the address whose
// requests ended most often without a whole body within `recent_ms`
// (displaced, past their deadline, or left by their client), among equals
// the one that took its place first. A device that sends its request whole
// has none of those, so hosts that keep sending bodies they never finish,
// however many addresses they spread over, displace each other rather than
// the device while its body is on its way; a request that has asked its
// question keeps its place. Times in milliseconds of a monotonic clock.
class WaitingLimit {
 public:
  using Id = std::uint64_t;

  WaitingLimit(std::size_t max_per_address, std::size_t max_total, std::int64_t recent_ms = 60000)
      : max_per_address_(max_per_address), max_total_(max_total), unfinished_(recent_ms) {}

  struct Verdict {
    bool taken = false;
    // Taken in place of this request, which is forgotten here already; the
    // caller ends it.
    std::optional<Id> displaced;
  };
  // Takes a place for the request `id` (a new one) from `address`; not
  // taken when its address holds its share, or when every place is held by
  // a request that is whole.
  Verdict take(Id id, const std::string& address, std::int64_t now);
  // The request's body is whole: it no longer gives way.
  void whole(Id id);
  // The request gives its place back. Unknown ids are ignored.
  void give_back(Id id, std::int64_t now);
  std::size_t taken() const { return places_.size(); }
  // Requests of `address` that ended without a whole body within the
  // recent period.
  std::size_t unfinished_from(const std::string& address, std::int64_t now) { return unfinished_.of(address, now); }

 private:
  struct Place {
    std::string address;
    std::uint64_t order = 0;  // when the place was taken
    bool whole = false;
  };
  void forget(std::map<Id, Place>::iterator it, std::int64_t now);

  std::size_t max_per_address_;
  std::size_t max_total_;
  std::map<Id, Place> places_;
  std::unordered_map<std::string, std::size_t> per_address_;
  std::uint64_t next_order_ = 0;
  // Requests of each address that ended without a whole body within the
  // recent period.
  RecentTally unfinished_;
};

// Addresses refused for a while after something they started ended badly
// (a pairing question the user declined, left unanswered, or the requester
// withdrew by leaving): for `period` from then, `held` answers true. The
// record of an address goes when its period ends.
class AddressCooldown {
 public:
  explicit AddressCooldown(std::int64_t period_ms) : period_(period_ms) {}

  // Starts (or starts again) the period of `address` at `now`.
  void hold(const std::string& address, std::int64_t now);
  bool held(const std::string& address, std::int64_t now);
  std::size_t size() const { return until_.size(); }

 private:
  void expire(std::int64_t now);

  std::int64_t period_;
  std::unordered_map<std::string, std::int64_t> until_;
};

}  // namespace kavri::app_net
