// The request as the handler sees it and the reply under construction.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirel {

inline constexpr unsigned short kPort = 47313;

struct ServeLimits;
class FileBudget;

// What serve() gives every request it hands to the handler: the limits it was given and the
// memory its file replies share (made from those limits). One per serve() call.
struct ServeContext {
  const ServeLimits* limits = nullptr;
  FileBudget* fileBudget = nullptr;
};

// A parsed request. Views are not used here: the request owns its text, so that a handler may
// outlive the read buffer.
struct Request {
  std::string method;  // exactly as sent
  std::string path;    // target path, percent-decoded, without the query
  std::string host;    // the Host header, or the host of an absolute-form target
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  // Set by serve() (never null there); null for a request built elsewhere (a test calling a
  // handler directly), which then gets the helper's default limits.
  const ServeContext* context = nullptr;

  // The first value of the header `name` (compared without regard to letter case), or "".
  std::string_view header(std::string_view name) const;
};

// Where a reply's bytes go: the connection's socket, or a string in tests.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  // Sends bytes; false when the peer is gone (the caller then stops writing).
  virtual bool send(std::string_view bytes) = 0;
  // Asks the reply to give up: a send under way on another thread ends soon and later ones fail
  // (the client stopped reading and what its reply holds is wanted). Any thread may call it while
  // the sink lives.
  virtual void abandon() {}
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

  void setHeader(std::string_view name, std::string_view value);
  // The current value of a header set so far, or "" (for tests and the server's own checks).
  std::string_view header(std::string_view name) const;
  void writeStatus(int status);
  void writeBody(std::string_view bytes);
  // See ReplySink::abandon.
  void abandon() { sink_.abandon(); }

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
};

// "content-length" -> "Content-Length".
std::string canonicalHeaderName(std::string_view name);

}  // namespace mirel
