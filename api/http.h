// The request as the handler sees it and the reply under construction.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirel {

inline constexpr unsigned short kPort = 47313;

// One end of a TCP connection over IPv4: the address and the port, in host byte order.
struct Endpoint {
  uint32_t address = 0;
  uint16_t port = 0;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// The two ends of the connection a request came over: the client's, and this server's.
struct ConnectionEnds {
  Endpoint client;
  Endpoint server;
};

struct ServeLimits;
class FileBudget;
class FileCopies;
class StatusFeed;

// What serve() gives every request it hands to the handler: the limits it was given and the
// memory its file replies share (made from those limits). One per serve() call.
struct ServeContext {
  const ServeLimits* limits = nullptr;
  FileBudget* fileBudget = nullptr;
  FileCopies* fileCopies = nullptr;  // verified copies of the files served (null: none kept)
  StatusFeed* statusFeed = nullptr;  // the event stream's records (null: no event stream)
};

// A parsed request. Views are not used here: the request owns its text, so that a handler may
// outlive the read buffer.
struct Request {
  std::string method;  // exactly as sent
  std::string path;    // target path, percent-decoded, without the query
  std::string host;    // the Host header, or the host of an absolute-form target
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  // The connection's ends, set by the server for every request it reads (zero where the system
  // could not tell them: the client has gone); none for a request made inside the program.
  std::optional<ConnectionEnds> connection;
  // Set by serve() (never null there); null for a request built elsewhere (a test calling a
  // handler directly), which then gets the helper's default limits.
  const ServeContext* context = nullptr;

  // The first value of the header `name` (compared without regard to letter case), or "".
  std::string_view header(std::string_view name) const;
};

// What keeps a body's bytes alive until they are sent or given up, which may be after the
// handler has returned: the server writes a reply whose client reads slowly from its serving
// loop, without a thread.
using BodyOwner = std::shared_ptr<const void>;

// A body that is a range of an open file descriptor (natively only), which the body's owner keeps
// open and unchanged until the bytes are sent or given up.
struct FileRange {
  int fd = -1;
  uint64_t offset = 0;
  size_t length = 0;
};

// Where a reply's bytes go: the connection's socket, or a string in tests.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  // Sends bytes; false when the peer is gone (the caller then stops writing).
  virtual bool send(std::string_view bytes) = 0;
  // Sends bytes that `owner` keeps alive: the sink may keep the owner until they have gone.
  virtual bool sendOwned(std::string_view bytes, BodyOwner owner) {
    (void)owner;
    return send(bytes);
  }
  // Sends the bytes of a file range that `owner` keeps open and unchanged. The server's sink
  // hands the range to the system (sendfile), without a copy; this one reads the range and sends
  // the bytes (false when it cannot be read).
  virtual bool sendFileRange(FileRange range, BodyOwner owner);
  // A way to give the reply up from any thread (the client stopped reading and what its reply
  // holds is wanted), valid for as long as the reply's bytes may still be sent, even past the
  // sink's own life: the sending stops soon and nothing more goes. Empty: this sink cannot be
  // asked.
  virtual std::function<void()> giveUpHandle() { return {}; }
  // Makes the reply an event stream: after its head, the connection stays open and the server
  // writes the stream's events until either side closes. False: this sink cannot.
  virtual bool startStream() { return false; }
  // Whether a reply on this sink may be parked (Reply::park): the server's can; a sink that
  // cannot has the wait made on the handler's thread.
  virtual bool canPark() { return false; }
};

class Reply;

// How a handler that must wait goes on later without holding its thread meanwhile: `resume` is
// called with a Reply for the same connection once `ready` says so (asked, from another thread,
// whenever the server is woken) or at `at`, whichever comes first. What it needs across the wait
// it owns (the request does not outlive the first call); destroying it gives up the wait (the
// connection was closed, or the server stopped).
struct Resumption {
  using Clock = std::chrono::steady_clock;
  std::function<void(Reply&)> resume;
  std::function<bool()> ready;  // empty: only the time
  Clock::time_point at = Clock::time_point::max();
};

// A reply parked, for the server to keep: how it goes on, and what the reply had set so far.
struct ParkedReply {
  Resumption resumption;
  bool head = false;  // a HEAD request's: the resumed reply sends no body either
  std::vector<std::pair<std::string, std::string>> headers;
  std::string note;
};

// The reply under construction. Setting a header replaces every earlier value of that name;
// names go out in canonical capitalisation. A name that is not an HTTP token is ignored, and
// CR, LF and NUL in a value become blanks, so no value can end its line early. writeStatus
// sends the status line ("HTTP/1.1", the code, its reason) and the headers once; later header
// changes and statuses have no effect. The head always carries "Connection: close" (every
// connection closes after its one reply), and a Date and "Cache-Control: no-store" unless they
// were set. writeBody before
// writeStatus writes status 200 first. No body is sent for HEAD requests or for status 1xx,
// 204 and 304 (which also get no Content-Length).
class Reply {
 public:
  Reply(ReplySink& sink, bool headRequest) : sink_(sink), head_(headRequest) {}
  // Goes on with a parked reply (its HEAD flag, headers and note) on `sink`.
  Reply(ReplySink& sink, ParkedReply&& parked)
      : sink_(sink), head_(parked.head), note_(std::move(parked.note)), headers_(std::move(parked.headers)) {}

  void setHeader(std::string_view name, std::string_view value);
  // The current value of a header set so far, or "" (for tests and the server's own checks).
  std::string_view header(std::string_view name) const;
  void writeStatus(int status);
  void writeBody(std::string_view bytes);
  // The same for bytes that `owner` keeps alive (see ReplySink::sendOwned).
  void writeBody(std::string_view bytes, BodyOwner owner);
  // The same for the bytes of a file range (see ReplySink::sendFileRange).
  void writeBody(FileRange range, BodyOwner owner);
  // See ReplySink::giveUpHandle.
  std::function<void()> giveUpHandle() { return sink_.giveUpHandle(); }
  // See ReplySink::startStream. Called before writeStatus; the head then carries no
  // Content-Length, and the body is the stream's.
  bool startStream() { return sink_.startStream(); }

  // Parks the reply, before its status is written: the handler returns at once, and the server
  // keeps the connection without a thread until `r` says to go on (see Resumption). On a sink
  // that cannot park, waits here and goes on at once, on this thread. False (nothing done) once
  // the status is written.
  bool park(Resumption r);
  // The resumption asked for while the reply is parked (a wrapper of the handler may wrap it);
  // null when it is not.
  Resumption* parking() { return parked_ ? &parked_->resumption : nullptr; }
  // Takes the parked reply out, for the server to keep; null when it is not parked.
  std::unique_ptr<ParkedReply> takeParked() { return std::move(parked_); }

  bool statusWritten() const { return status_ != 0; }
  int status() const { return status_; }
  // Why the request was refused or failed, in a few words (an error reply's text), or "". Kept
  // for the request log; never sent.
  void setNote(std::string_view text) { note_ = text; }
  const std::string& note() const { return note_; }

 private:
  ReplySink& sink_;
  bool head_;
  int status_ = 0;
  bool sinkFailed_ = false;
  std::string note_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::unique_ptr<ParkedReply> parked_;
  std::optional<Resumption> waitingHere_;  // a park made while one is being waited for here
  bool waitsHere_ = false;                 // park() is waiting for a resumption on this thread
};

// "content-length" -> "Content-Length".
std::string canonicalHeaderName(std::string_view name);

}  // namespace mirel
