#include "api/serve_loop.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "api/idle_memory.h"
#include "api/request_parser.h"
#include "api/status_feed.h"
#include "winplat/diagnostics.h"

namespace mirel::serving {
namespace {

using namespace std::chrono_literals;
using net::Clock;

// The connections still reading their request heads, oldest first, and their poll entries. Each
// costs a socket and the bytes received so far; no thread.
class HeadReader {
 public:
  explicit HeadReader(const ServeLimits& limits) : limits_(limits), scratch_(new char[kMaxHeadBytes]) {}

  size_t size() const { return reading_.size(); }

  // Takes a new connection: reads what came with it (natively, accept waits for the first
  // bytes), and hands a complete head on at once.
  void add(net::UniqueSocket socket, Clock::time_point now, ServingThreads& threads) {
    Reading c{std::move(socket), now + limits_.readHeaderTimeout, {}, false};
    const Outcome first = read(c);
    if (first == Outcome::Done) {
      handOn(c, threads);
    } else if (first == Outcome::Waiting) {
      reading_.push_back(std::move(c));
    }
  }

  // Takes a new connection when the cap is reached and nothing held may give way yet (as when a
  // burst of connections was accepted before any had a wait for its bytes): it keeps its place
  // only when its whole request came with it, and then the oldest head still unfinished gives
  // way, even one that has not had its wait. A head that has not come whole is no page's (a page
  // sends its head at once), and is refused. True when it was taken.
  bool addInPlaceOfOldest(net::UniqueSocket socket, Clock::time_point now, ServingThreads& threads) {
    if (reading_.empty()) return false;
    Reading c{std::move(socket), now + limits_.readHeaderTimeout, {}, false};
    if (read(c) != Outcome::Done) return false;
    reading_.erase(reading_.begin());
    handOn(c, threads);
    return true;
  }

  // Adds the poll entries of the connections, from `polled.size()` on.
  void watch(std::vector<net::PollEntry>& polled) {
    first_ = polled.size();
    for (Reading& c : reading_) {
      polled.push_back({c.socket.get(), false});
      c.waited = true;
    }
  }

  // Reads the heads that have arrived by the wait over `polled`, hands on those now complete,
  // and drops those out of time.
  void serviceReady(std::span<const net::PollEntry> polled, Clock::time_point now,
                    ServingThreads& threads) {
    size_t kept = 0;
    for (size_t i = 0; i < reading_.size(); ++i) {
      Reading& c = reading_[i];
      Outcome outcome = Outcome::Waiting;
      if (polled[first_ + i].ready) outcome = read(c);
      if (outcome == Outcome::Waiting && now >= c.deadline) outcome = Outcome::Dropped;
      if (outcome == Outcome::Done) handOn(c, threads);
      if (outcome == Outcome::Waiting) {
        if (kept != i) reading_[kept] = std::move(c);
        ++kept;
      }
    }
    reading_.erase(reading_.begin() + static_cast<std::ptrdiff_t>(kept), reading_.end());
  }

  Clock::time_point nextDeadline() const {
    Clock::time_point next = Clock::time_point::max();
    for (const Reading& c : reading_) next = std::min(next, c.deadline);
    return next;
  }

  bool anyWaited() const {
    return std::any_of(reading_.begin(), reading_.end(), [](const Reading& c) { return c.waited; });
  }

  // Closes the oldest connection still reading, without a reply, to make room. Only one that
  // has had a wait for its bytes: one accepted a moment ago (where, as on Windows, accept does
  // not wait for the first bytes) may be a page's whose head is on its way. Each is read once
  // more first: a head that came whole since the wait (a page's, sent at once on connecting, while
  // a flood kept the loop accepting) is handed on instead, and the next oldest gives way.
  bool evictOldest(ServingThreads& threads) {
    for (auto it = reading_.begin(); it != reading_.end();) {
      if (!it->waited) {
        ++it;
        continue;
      }
      const Outcome last = read(*it);
      if (last == Outcome::Done) {
        handOn(*it, threads);
        it = reading_.erase(it);
        continue;
      }
      reading_.erase(it);  // still unfinished, or its client has gone
      return true;
    }
    return false;
  }

  void clear() { reading_.clear(); }

 private:
  struct Reading {
    net::UniqueSocket socket;
    Clock::time_point deadline;  // the whole head must have arrived by then
    std::string bytes;
    bool waited = false;  // has been in a wait for its bytes
  };
  enum class Outcome { Waiting, Done, Dropped };

  // Takes what has arrived on `c` without waiting. Done when the head is complete, bad or at the
  // size limit; Dropped when the client closed or the connection failed.
  Outcome read(Reading& c) {
    for (;;) {
      const size_t room = kMaxHeadBytes - c.bytes.size();
      const net::Received got = net::receiveNow(c.socket.get(), scratch_.get(), room);
      if (got.kind == net::Received::WouldBlock) return Outcome::Waiting;
      if (got.kind != net::Received::Data) return Outcome::Dropped;
      // The head is parsed again only when a line has ended, so a client that sends a byte at a
      // time costs one parse per line, not one per byte.
      const bool lineEnded = std::memchr(scratch_.get(), '\n', got.size) != nullptr;
      c.bytes.append(scratch_.get(), got.size);
      if (c.bytes.size() == kMaxHeadBytes) return Outcome::Done;
      if (lineEnded) {
        RequestHead head;
        if (parseRequestHead(c.bytes, head) != ParseStatus::Incomplete) return Outcome::Done;
      }
    }
  }

  static void handOn(Reading& c, ServingThreads& threads) {
    const bool more = clientMaySendMore(c.bytes);
    threads.submit(Job{std::move(c.socket), std::move(c.bytes), more});
  }

  const ServeLimits& limits_;
  std::vector<Reading> reading_;  // oldest first
  size_t first_ = 0;              // where their entries start in the wait
  const std::unique_ptr<char[]> scratch_;
};

// The connections that have had their reply and a FIN, whose clients may still send: what they
// send is read and dropped until they close, for at most drainTimeout and maxDrainBytes, so that
// the close does not reset the connection before the client has read the reply. No thread.
class Closer {
 public:
  explicit Closer(const ServeLimits& limits) : limits_(limits) {}

  size_t size() const { return closing_.size(); }

  void add(net::UniqueSocket socket, Clock::time_point now) {
    closing_.push_back({std::move(socket), now + limits_.drainTimeout, 0});
  }

  void watch(std::vector<net::PollEntry>& polled) {
    first_ = polled.size();
    watched_ = closing_.size();
    for (const Closing& c : closing_) polled.push_back({c.socket.get(), false});
  }

  void serviceReady(std::span<const net::PollEntry> polled, Clock::time_point now) {
    size_t kept = 0;
    for (size_t i = 0; i < closing_.size(); ++i) {
      Closing& c = closing_[i];
      bool done = now >= c.deadline;
      // Those given back since the wait began have no entry in it yet.
      if (!done && i < watched_ && polled[first_ + i].ready) done = drain(c);
      if (!done) {
        if (kept != i) closing_[kept] = std::move(c);
        ++kept;
      }
    }
    closing_.erase(closing_.begin() + static_cast<std::ptrdiff_t>(kept), closing_.end());
  }

  Clock::time_point nextDeadline() const {
    Clock::time_point next = Clock::time_point::max();
    for (const Closing& c : closing_) next = std::min(next, c.deadline);
    return next;
  }

  // Closes the oldest one at once: its client has its reply, and at worst loses what it had not
  // read yet to a reset.
  bool evictOldest() {
    if (closing_.empty()) return false;
    closing_.erase(closing_.begin());
    return true;
  }

  void clear() { closing_.clear(); }

 private:
  struct Closing {
    net::UniqueSocket socket;
    Clock::time_point deadline;
    size_t drained;
  };

  // Reads what has arrived; true when the connection is done with (closed by the client, failed,
  // or past its byte budget).
  bool drain(Closing& c) {
    char scratch[4096];
    for (;;) {
      const net::Received got = net::receiveNow(c.socket.get(), scratch, sizeof scratch);
      if (got.kind == net::Received::WouldBlock) return false;
      if (got.kind != net::Received::Data) return true;
      c.drained += got.size;
      if (c.drained >= limits_.maxDrainBytes) return true;
    }
  }

  const ServeLimits& limits_;
  std::vector<Closing> closing_;  // oldest first
  size_t first_ = 0;
  size_t watched_ = 0;  // how many of them have an entry in the wait
};

// The replies that their connections did not take at once (a client that reads slowly, or not
// at all), written here as the clients take them, without a thread. A reply that makes no
// progress for sendStallTimeout, is not all sent replyTimeout after it began, or is given up
// (its file buffer is wanted) is closed; one that is done is closed at once, or drained (Closer)
// when its client may still send.
class Sender {
 public:
  explicit Sender(const ServeLimits& limits) : limits_(limits) {}

  size_t size() const { return sending_.size(); }

  void add(Returned r) { sending_.push_back(std::move(r)); }

  void watch(std::vector<net::PollEntry>& polled) {
    first_ = polled.size();
    watched_ = sending_.size();
    for (const Returned& r : sending_) polled.push_back({r.socket.get(), false, true});
  }

  // Writes to those that have room. Under Wine a wait for room may miss it: every reply is tried
  // again at least every kRetry.
  void serviceReady(std::span<const net::PollEntry> polled, Clock::time_point now, Closer& closer) {
    const bool sweep = now >= lastSweep_ + kRetry;
    if (sweep) lastSweep_ = now;
    size_t kept = 0;
    for (size_t i = 0; i < sending_.size(); ++i) {
      Returned& r = sending_[i];
      Unsent& u = *r.unsent;
      enum { Waiting, Sent, Dropped } outcome = Waiting;
      if (u.giveUp->wanted()) {
        outcome = Dropped;
      } else if (sweep || (i < watched_ && polled[first_ + i].ready)) {
        outcome = write(r.socket.get(), u, now) ? (u.done() ? Sent : Waiting) : Dropped;
      }
      if (outcome == Waiting && (now >= u.deadline || now - u.lastProgress >= limits_.sendStallTimeout)) {
        outcome = Dropped;
      }
      if (outcome == Sent && r.maySendMore) {
        net::shutdownWrite(r.socket.get());
        closer.add(std::move(r.socket), now);
      }
      if (outcome == Waiting) {
        if (kept != i) sending_[kept] = std::move(r);
        ++kept;
      }
    }
    sending_.erase(sending_.begin() + static_cast<std::ptrdiff_t>(kept), sending_.end());
  }

  Clock::time_point nextDeadline() const {
    if (sending_.empty()) return Clock::time_point::max();
    Clock::time_point next = lastSweep_ + kRetry;
    for (const Returned& r : sending_) {
      next = std::min({next, r.unsent->deadline, r.unsent->lastProgress + limits_.sendStallTimeout});
    }
    return next;
  }

  // Closes the reply whose client has taken nothing for longest: it is not reading.
  bool evictMostStalled() {
    if (sending_.empty()) return false;
    const auto stalled = std::min_element(sending_.begin(), sending_.end(), [](const Returned& a, const Returned& b) {
      return a.unsent->lastProgress < b.unsent->lastProgress;
    });
    sending_.erase(stalled);
    return true;
  }

  void clear() { sending_.clear(); }

 private:
  static constexpr auto kRetry = 200ms;

  // Sends what the connection takes now; false when it failed.
  static bool write(net::Socket s, Unsent& u, Clock::time_point now) {
    if (!u.copied.empty() || !u.owned.empty()) {
      const Result<size_t> sent = net::sendNow(s, u.copied, u.owned, u.file.length > 0);
      if (!sent) return false;
      if (*sent == 0) return true;
      u.lastProgress = now;
      size_t n = *sent;
      const size_t fromCopied = std::min(n, u.copied.size());
      u.copied.erase(0, fromCopied);
      n -= fromCopied;
      u.owned.remove_prefix(std::min(n, u.owned.size()));
      if (!u.copied.empty() || !u.owned.empty()) return true;
    }
    if (u.file.length > 0) {
      // A file range: the socket takes the pages from the file itself (a kept copy), no copy.
      const Result<size_t> sent = net::sendFileNow(s, u.file.fd, u.file.offset, u.file.length);
      if (!sent) return false;
      if (*sent > 0) u.lastProgress = now;
      u.file.offset += *sent;
      u.file.length -= *sent;
    }
    if (u.done()) u.owner.reset();  // a file buffer goes back to the budget at once
    return true;
  }

  const ServeLimits& limits_;
  std::vector<Returned> sending_;  // oldest first
  size_t first_ = 0;
  size_t watched_ = 0;  // how many of them have an entry in the wait
  Clock::time_point lastSweep_{};
};

// The event streams (GET /v1/events), written here without a thread: first the `retry` advice and
// the status record as it is, then the record each time it changes (the feed is asked at most
// every kFeedEvery while a stream is open), and a comment line every kCommentEvery so that an idle
// stream shows it is alive. At most kMaxStreams: a new one past them closes the oldest. A stream
// that has bytes to send and takes none for sendStallTimeout (its client stopped reading), whose
// client closes or fails, or that falls kMaxBehind bytes behind, is closed. What the client
// sends is read and dropped.
class Streams {
 public:
  Streams(const ServeLimits& limits, StatusFeed* feed) : limits_(limits), feed_(feed) {}

  static constexpr size_t kMaxStreams = 8;

  size_t size() const { return streams_.size(); }

  void add(Returned r, Clock::time_point now) {
    if (feed_ == nullptr) return;  // (never: no stream is started without a feed)
    if (streams_.size() >= kMaxStreams) streams_.erase(streams_.begin());
    if (streams_.empty()) feed_->setWatched(true);
    Stream s{std::move(r.socket), {}, now, now + kCommentEvery};
    if (r.unsent) s.pending = r.unsent->copied + std::string(r.unsent->owned);
    s.pending += "retry: 2000\n\n";
    const StatusFeed::Snapshot snap = feed_->current();
    nextFeed_ = now + kFeedEvery;
    if (snap.serial != serial_ || !known_) broadcast(snap);
    s.pending += event(snap.json);
    streams_.push_back(std::move(s));
  }

  void watch(std::vector<net::PollEntry>& polled) {
    first_ = polled.size();
    watched_ = streams_.size();
    for (const Stream& s : streams_) polled.push_back({s.socket.get(), false, !s.pending.empty()});
  }

  void serviceReady(std::span<const net::PollEntry> polled, Clock::time_point now) {
    if (streams_.empty()) return;
    if (now >= nextFeed_) {
      nextFeed_ = now + kFeedEvery;
      const StatusFeed::Snapshot snap = feed_->current();
      if (snap.serial != serial_) broadcast(snap);
    }
    const bool sweep = now >= lastSweep_ + kRetry;
    if (sweep) lastSweep_ = now;
    size_t kept = 0;
    for (size_t i = 0; i < streams_.size(); ++i) {
      Stream& s = streams_[i];
      const bool ready = i < watched_ && polled[first_ + i].ready;
      const bool wroteEntry = i < watched_ && polled[first_ + i].write;
      bool done = false;
      if (now >= s.nextComment) {
        s.pending += ": still here\n\n";
        s.nextComment = now + kCommentEvery;
      }
      if (ready && !wroteEntry) done = !drain(s);
      if (!done && !s.pending.empty() && (ready || sweep || !wroteEntry)) {
        const Result<size_t> sent = net::sendNow(s.socket.get(), s.pending, {});
        if (!sent) {
          done = true;
        } else if (*sent > 0) {
          s.pending.erase(0, *sent);
          s.lastProgress = now;
        }
      }
      if (s.pending.empty()) s.lastProgress = now;  // nothing waits on the client
      if (now - s.lastProgress >= limits_.sendStallTimeout || s.pending.size() > kMaxBehind) done = true;
      if (!done) {
        if (kept != i) streams_[kept] = std::move(s);
        ++kept;
      }
    }
    streams_.erase(streams_.begin() + static_cast<std::ptrdiff_t>(kept), streams_.end());
    if (streams_.empty()) feed_->setWatched(false);
  }

  Clock::time_point nextDeadline() const {
    if (streams_.empty()) return Clock::time_point::max();
    Clock::time_point next = nextFeed_;
    for (const Stream& s : streams_) {
      next = std::min(next, s.nextComment);
      if (!s.pending.empty()) next = std::min({next, lastSweep_ + kRetry, s.lastProgress + limits_.sendStallTimeout});
    }
    return next;
  }

  void clear() {
    if (!streams_.empty()) feed_->setWatched(false);
    streams_.clear();
  }

 private:
  static constexpr auto kFeedEvery = 250ms;
  static constexpr auto kCommentEvery = std::chrono::seconds(15);
  static constexpr auto kRetry = 200ms;
  static constexpr size_t kMaxBehind = 256 * 1024;

  struct Stream {
    net::UniqueSocket socket;
    std::string pending;  // bytes not yet taken by the connection
    Clock::time_point lastProgress;
    Clock::time_point nextComment;
  };

  static std::string event(std::string_view json) {
    std::string out = "event: status\n";
    // One data line for each line of the record (the record has one; a line break must not end
    // the event early).
    for (size_t at = 0;;) {
      const size_t end = json.find('\n', at);
      out += "data: ";
      out += json.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
      out += '\n';
      if (end == std::string_view::npos) break;
      at = end + 1;
    }
    out += '\n';
    return out;
  }

  void broadcast(const StatusFeed::Snapshot& snap) {
    serial_ = snap.serial;
    known_ = true;
    const std::string e = event(snap.json);
    for (Stream& s : streams_) s.pending += e;
  }

  // Reads and drops what the client sent; false when it has closed or failed.
  static bool drain(Stream& s) {
    char scratch[4096];
    for (int n = 0; n < 16; ++n) {
      const net::Received got = net::receiveNow(s.socket.get(), scratch, sizeof scratch);
      if (got.kind == net::Received::WouldBlock) return true;
      if (got.kind != net::Received::Data) return false;
    }
    return true;
  }

  const ServeLimits& limits_;
  StatusFeed* const feed_;
  std::vector<Stream> streams_;  // oldest first
  size_t first_ = 0;
  size_t watched_ = 0;
  uint64_t serial_ = 0;
  bool known_ = false;  // serial_ is a record's
  Clock::time_point nextFeed_{};
  Clock::time_point lastSweep_{};
};

// The connections whose replies their handlers parked (a file reply waiting for room or for its
// file to be quiet): each is a socket and what its reply needs to go on, with no thread and no
// file open. One whose resumption is ready (woken by whoever made it ready, as the file budget
// when it grants a ticket) or whose time has come is submitted to the serving threads again.
// Their sockets are not watched: the request came whole, and nothing the client sends meanwhile
// changes when the reply goes on.
class Parker {
 public:
  size_t size() const { return parked_.size(); }

  void add(Returned r) { parked_.push_back(std::move(r)); }

  void serviceReady(Clock::time_point now, ServingThreads& threads) {
    size_t kept = 0;
    for (size_t i = 0; i < parked_.size(); ++i) {
      Returned& r = parked_[i];
      const Resumption& how = r.parked->resumption;
      if (now >= how.at || (how.ready && how.ready())) {
        threads.submit(Job{std::move(r.socket), {}, r.maySendMore, std::move(r.parked)});
        continue;
      }
      if (kept != i) parked_[kept] = std::move(r);
      ++kept;
    }
    parked_.erase(parked_.begin() + static_cast<std::ptrdiff_t>(kept), parked_.end());
  }

  Clock::time_point nextDeadline() const {
    Clock::time_point next = Clock::time_point::max();
    for (const Returned& r : parked_) next = std::min(next, r.parked->resumption.at);
    return next;
  }

  // Closes the one parked longest, unanswered (its wait is given up with it).
  bool evictOldest() {
    if (parked_.empty()) return false;
    parked_.erase(parked_.begin());
    return true;
  }

  void clear() { parked_.clear(); }

 private:
  std::vector<Returned> parked_;  // oldest first
};

// Runs when the server has waited a while with nothing to do: once it has had no connection
// for the idle timeout after serving, what the busy time left behind is given back.
struct IdleNote {
  Clock::time_point lastAccepted{};
  bool servedSinceIdle = false;
  void check(const std::function<void()>& onIdle, FileBudget& fileBudget, FileCopies& fileCopies,
             std::chrono::milliseconds after) {
    if (!servedSinceIdle || Clock::now() - lastAccepted < after) return;
    servedSinceIdle = false;
    fileBudget.releaseUnused();
    fileCopies.clear();
    if (onIdle) onIdle();
    releaseIdleMemory();
  }
};

// The serving loop, on the thread that called serve(): one wait over the listener, the
// connections reading their heads and those closing, and a waker (a stop request, a serving
// thread that gave a connection back, or the file budget's line that changed), timed to the
// next deadline of what it holds (parked replies and the file budget's patience included).
// Complete heads, and parked replies that are to go on, go to the serving threads.
class ServeLoop {
 public:
  ServeLoop(const Listener& listener, const std::shared_ptr<ServingThreads>& threads, size_t cap,
            const std::function<void()>& onIdle, StopRequest::State& stop, net::Waker& waker)
      : listener_(listener),
        threads_(*threads),
        limits_(threads->limits()),
        cap_(cap),
        onIdle_(onIdle),
        stop_(stop),
        waker_(waker),
        reader_(limits_),
        closer_(limits_),
        sender_(limits_),
        streams_(limits_, threads->statusFeed()),
        acceptBackoff_(limits_.firstBackoff),
        pollBackoff_(limits_.firstBackoff) {}

  Status run() {
    for (;;) {
      polled_.clear();
      polled_.push_back({waker_.socket(), false});
      const auto now = Clock::now();
      // The listener is polled at the cap too (room is made when a connection comes); only
      // while accepting has run out of descriptors, or nothing held may give way yet, does it rest
      // for a moment.
      polled_.push_back({now >= listenerRestsUntil_ ? listener_.get() : net::kNoSocket, false});
      reader_.watch(polled_);
      closer_.watch(polled_);
      sender_.watch(polled_);
      streams_.watch(polled_);
      const Clock::time_point budgetTick = threads_.fileBudget().tick(now);
      const Result<size_t> ready = net::pollReadable(polled_, waitFor(now, budgetTick));
      if (stopAsked()) return ok();
      if (!ready) {
        pollFailed(ready.error());
        continue;
      }
      pollFailing_ = false;
      pollBackoff_ = limits_.firstBackoff;
      if (polled_[0].ready) {
        waker_.clear();
        takeReturned();
      }
      if (*ready == 0 && reader_.size() == 0 && closer_.size() == 0 && sender_.size() == 0 &&
          streams_.size() == 0 && parker_.size() == 0) {
        idle_.check(onIdle_, threads_.fileBudget(), threads_.fileCopies(), limits_.idleTimeout);
      }
      const auto after = Clock::now();
      reader_.serviceReady(polled_, after, threads_);
      closer_.serviceReady(polled_, after);
      sender_.serviceReady(polled_, after, closer_);
      streams_.serviceReady(polled_, after);
      parker_.serviceReady(after, threads_);
      if (polled_[1].ready) {
        if (Status accepted = acceptQueued(); !accepted) return accepted;
      }
    }
  }

  void clear() {
    reader_.clear();
    closer_.clear();
    sender_.clear();
    streams_.clear();
    parker_.clear();
  }

 private:
  bool stopAsked() {
    const std::lock_guard lock(stop_.mutex);
    return stop_.requested;
  }

  // How long the wait may last: until the first deadline of what is held, the file budget's
  // next tick (`budgetTick`), or the idle timeout.
  std::chrono::milliseconds waitFor(Clock::time_point now, Clock::time_point budgetTick) const {
    Clock::time_point until = now + limits_.idleTimeout;
    until = std::min({until, reader_.nextDeadline(), closer_.nextDeadline(), sender_.nextDeadline(),
                      streams_.nextDeadline(), parker_.nextDeadline(), budgetTick});
    if (listenerRestsUntil_ > now) until = std::min(until, listenerRestsUntil_);
    return std::chrono::ceil<std::chrono::milliseconds>(std::max(until - now, Clock::duration(0)));
  }

  size_t held() const {
    return reader_.size() + closer_.size() + sender_.size() + streams_.size() + parker_.size() + threads_.held();
  }

  // The connections the serving threads gave back after their replies.
  void takeReturned() {
    const auto now = Clock::now();
    for (Returned& r : threads_.takeReturned()) {
      if (r.parked) {
        parker_.add(std::move(r));
      } else if (r.stream) {
        streams_.add(std::move(r), now);
      } else if (r.unsent) {
        sender_.add(std::move(r));
      } else {
        closer_.add(std::move(r.socket), now);
      }
    }
  }

  enum class GiveWay { Check, Close };

  // Who is closed when the server is full? Each connection held is in one of the rows below; at
  // the cap, the first row that has a connection closes its oldest one, without a reply, for the
  // connection that has come. Check only tells whether any row has one (whether room can be made).
  //
  //   row  who                                  held by            why it goes before the rows below
  //   1    has its reply, is being drained      the loop (Closer)  its client has its answer
  //   2    reply being written to a client that the loop (Sender)  a page reads its reply at once; the
  //        does not take it (the one that has                      one that has taken nothing for
  //        taken nothing for longest)                              longest is not reading
  //   3    complete request whose client may    the queue          no page sends a body, a malformed
  //        still send, waiting for a thread                        head or a second request
  //   4    head still unfinished that has had   the loop           a page sends its head at once; it is
  //        a wait for its bytes                 (HeadReader)       read once more first, and one that
  //                                                                came whole is handed on instead
  //   5    reply parked: waiting, without a     the loop (Parker)  its request came whole and at once,
  //        thread, for file room or for its                        as a page's does, so it goes only
  //        file to be quiet                                        after every row no page is in; but
  //                                                                it has no answer yet and waits for
  //                                                                seconds, while a queued request is
  //                                                                answered once a thread is free (the
  //                                                                oldest goes: under a flood of file
  //                                                                requests, a page's came last)
  //   6    complete request waiting for a       the queue          (a page's; only when no other row has
  //        thread                                                  one)
  //   -    being served                         a thread           never closed: it ends within its
  //                                                                limits, or comes to row 2 or 5
  //   -    event stream                         the loop (Streams) never closed here: at most 8, and a
  //                                                                ninth closes the oldest
  //
  // When no row has one (takeAtCap), the new connection keeps its place only when its whole
  // request came with it, in place of the oldest unfinished head (even one accepted a moment ago
  // that has not had a wait); otherwise it is refused. With no descriptor left to accept with,
  // the same rows give theirs.
  bool giveWay(GiveWay mode) {
    const bool close = mode == GiveWay::Close;
    if (close ? closer_.evictOldest() : closer_.size() > 0) return true;                         // 1
    if (close ? sender_.evictMostStalled() : sender_.size() > 0) return true;                   // 2
    if (close ? threads_.evictQueued(true) : threads_.anyQueued(true)) return true;              // 3
    if (close ? reader_.evictOldest(threads_) : reader_.anyWaited()) return true;                // 4
    if (close ? parker_.evictOldest() : parker_.size() > 0) return true;                        // 5
    if (close ? threads_.evictQueued(true) || threads_.evictQueued(false) : threads_.anyQueued(false)) {
      return true;  // 6 (a request handed on by row 4 may have joined row 3)
    }
    return false;
  }

  // Takes a connection that has come at the cap: see giveWay.
  void takeAtCap(net::UniqueSocket socket, Clock::time_point now) {
    if (giveWay(GiveWay::Close)) {
      reader_.add(std::move(socket), now, threads_);
    } else {
      reader_.addInPlaceOfOldest(std::move(socket), now, threads_);  // or refused
    }
  }

  // Takes what is queued on the listener, a burst at once.
  Status acceptQueued() {
    for (;;) {
      if (held() >= cap_ && !giveWay(GiveWay::Check)) {
        // Everything held is being served, or has not had a wait for its bytes yet (a burst just
        // taken, where a page's head may still be on its way): what waits on the listener stays
        // there for a moment, until something may give way, rather than be taken to be refused.
        listenerRestsUntil_ = Clock::now() + acceptBackoff_;
        acceptBackoff_ = std::min(acceptBackoff_ * 2, limits_.maxBackoff);
        return ok();
      }
      net::Accepted a = net::acceptQueued(listener_.get());
      switch (a.kind) {
        case net::Accepted::Connection:
          break;
        case net::Accepted::NoneQueued:
          return ok();
        case net::Accepted::Retry:
          continue;
        case net::Accepted::OutOfDescriptors:
          // A connection closed gives its descriptor to the next accept; with none to close,
          // the queued one is refused at once, and failing that the listener rests a while
          // (the loop goes on serving meanwhile).
          if (giveWay(GiveWay::Close) || net::refuseQueued(listener_.get())) continue;
          listenerRestsUntil_ = Clock::now() + acceptBackoff_;
          acceptBackoff_ = std::min(acceptBackoff_ * 2, limits_.maxBackoff);
          return ok();
        case net::Accepted::Failed:
          return std::unexpected(withContext("couldn't accept connections", std::move(a.error)));
      }
      acceptBackoff_ = limits_.firstBackoff;
      const auto now = Clock::now();
      idle_.lastAccepted = now;
      idle_.servedSinceIdle = true;
      net::prepareConnection(a.socket.get());
      // Room is made only for a connection that has come: a client that gave up before it was
      // accepted costs nobody their connection.
      if (held() >= cap_) {
        takeAtCap(std::move(a.socket), now);
      } else {
        reader_.add(std::move(a.socket), now, threads_);
      }
    }
  }

  // A wait that fails for good (not an interruption) would otherwise spin: it is told once to
  // the diagnostics and retried after a pause that grows while it keeps failing.
  void pollFailed(const Error& e) {
    if (!pollFailing_) reportFailure("the server's wait for connections failed; retrying", e);
    pollFailing_ = true;
    std::this_thread::sleep_for(pollBackoff_);
    pollBackoff_ = std::min(pollBackoff_ * 2, limits_.maxBackoff);
  }

  const Listener& listener_;
  ServingThreads& threads_;
  const ServeLimits& limits_;
  const size_t cap_;
  const std::function<void()>& onIdle_;
  StopRequest::State& stop_;
  net::Waker& waker_;
  HeadReader reader_;
  Closer closer_;
  Sender sender_;
  Streams streams_;
  Parker parker_;
  IdleNote idle_;
  std::vector<net::PollEntry> polled_;
  Clock::time_point listenerRestsUntil_{};
  std::chrono::milliseconds acceptBackoff_;
  std::chrono::milliseconds pollBackoff_;
  bool pollFailing_ = false;
};

}  // namespace

Status runServeLoop(const Listener& listener, const std::shared_ptr<ServingThreads>& threads, size_t cap,
                    const std::function<void()>& onIdle, StopRequest::State& stop, net::Waker& waker) {
  ServeLoop loop(listener, threads, cap, onIdle, stop, waker);
  Status ran = loop.run();
  loop.clear();
  return ran;
}

}  // namespace mirel::serving
