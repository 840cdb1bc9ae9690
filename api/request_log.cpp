#include "api/request_log.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

namespace mirel {
namespace {

bool isBare(unsigned char c) { return c > 0x20 && c < 0x7f && c != '"' && c != '\\'; }

void appendQuoted(std::string& out, std::string_view text) {
  bool bare = !text.empty();
  for (char c : text) bare = bare && isBare(static_cast<unsigned char>(c));
  if (bare) {
    out += text;
    return;
  }
  out += '"';
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u >= 0x20 && u < 0x7f) {
      out += c;
    } else {
      // Four characters and the terminating NUL. Since u is unsigned, byte 0xE9 gives \xe9 with no
      // sign extension.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", u);
      out += hex;
    }
  }
  out += '"';
}

void appendText(std::string& out, std::string_view text) {
  if (text.empty()) {
    out += '-';
    return;
  }
  appendQuoted(out, text);
}

void appendUtc(std::string& out, FileTime t) {
  using namespace std::chrono;
  const sys_seconds secs{seconds{t.sec}};
  // floor rounds down even before 1970, so the time of day is never negative: second -1 becomes
  // 23:59:59 on 1969-12-31.
  const sys_days day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03uZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()), t.nsec / 1'000'000);
  out += text;
}

}  // namespace

std::string requestLogLine(const RequestLogEntry& e) {
  std::string line;
  appendUtc(line, e.at);
  line += ' ';
  appendText(line, e.method);
  line += ' ';
  appendText(line, e.path);
  line += " origin=";
  appendText(line, e.origin);
  line += " host=";
  appendText(line, e.host);
  line += " -> " + std::to_string(e.status);
  if (!e.note.empty()) {
    // The notes are the helper's own texts; written through the same filter all the same.
    line += " (";
    for (char c : e.note) line += isBare(static_cast<unsigned char>(c)) || c == ' ' ? c : '?';
    line += ')';
  }
  char took[48];
  std::snprintf(took, sizeof took, " in %.1f ms\n", static_cast<double>(e.micros) / 1000.0);
  line += took;
  return line;
}

std::string quotedText(std::string_view text) {
  std::string out;
  appendQuoted(out, text);
  return out;
}

// thread_ is the last member declared, so run() starts only once the mutex, queue and counters it
// uses exist.
RequestLog::RequestLog(Write write, size_t maxBytes, Clock clock)
    : write_(std::move(write)), maxBytes_(maxBytes), clock_(std::move(clock)), thread_([this] { run(); }) {}

RequestLog::~RequestLog() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

// `line` runs with mutex_ held, so it must not call add or dropped on this log.
void RequestLog::add(const std::function<std::string(FileTime at)>& line) {
  {
    std::lock_guard lock(mutex_);
    // Stamped and queued in one step, so that queue order is time order.
    std::string text = line(clock_());
    // With a limit of 100 and 90 bytes queued, a 10-byte line fits and an 11-byte one is dropped.
    if (queuedBytes_ + text.size() > maxBytes_) {
      ++dropped_;
      return;
    }
    queuedBytes_ += text.size();
    queue_.push_back(std::move(text));
  }
  wake_.notify_one();
}

uint64_t RequestLog::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void RequestLog::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty() || dropped_ != droppedTold_; });
    if (queue_.empty() && dropped_ == droppedTold_) return;  // stopping, and all is written
    std::deque<std::string> lines;
    // Emptying the queue here lets add fill it to maxBytes_ again while the taken lines are still
    // being written, so both batches can be in memory together.
    lines.swap(queue_);
    queuedBytes_ = 0;
    // A line is dropped only while the queue is full, so the drops come after the lines taken.
    const uint64_t newlyDropped = dropped_ - droppedTold_;
    droppedTold_ = dropped_;
    std::string note;
    if (newlyDropped > 0) {
      appendUtc(note, clock_());
      note += ' ' + std::to_string(newlyDropped) +
              " request log lines dropped: they came faster than stderr took them\n";
    }
    lock.unlock();
    for (const std::string& line : lines) write_(line);
    if (!note.empty()) write_(note);
    // Lines added during the writes are not missed: the wait checks its condition before it
    // sleeps.
    lock.lock();
  }
}

namespace {

// What a request's log line says of the request, kept for a reply that goes on after a wait.
struct Logged {
  std::string method, path, origin, host;
  std::chrono::steady_clock::time_point start;
};

void logReply(RequestLog& requestLog, const Logged& e, int status, std::string_view note) {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - e.start);
  requestLog.add([&](FileTime at) {
    return requestLogLine({at, e.method, e.path, e.origin, e.host, status, note, micros.count()});
  });
}

// Logs the reply once it is answered: now, or when a parked reply goes on and is answered (a
// reply given up while parked, its connection closed, is not logged).
void logWhenAnswered(RequestLog& requestLog, Reply& reply, std::shared_ptr<const Logged> e) {
  if (Resumption* parked = reply.parking()) {
    parked->resume = [inner = std::move(parked->resume), &requestLog, e = std::move(e)](Reply& r) {
      try {
        inner(r);
      } catch (...) {
        logReply(requestLog, *e, r.statusWritten() ? r.status() : 500, "internal error");
        throw;
      }
      logWhenAnswered(requestLog, r, e);
    };
    return;
  }
  // A handler that wrote nothing gets an empty 200 from the server.
  logReply(requestLog, *e, reply.statusWritten() ? reply.status() : 200, reply.note());
}

}  // namespace

Handler loggingHandler(Handler handler, RequestLog& requestLog) {
  return [handler = std::move(handler), &requestLog](Reply& reply, const Request& request) {
    auto e = std::make_shared<Logged>(Logged{request.method, request.path, std::string(request.header("Origin")),
                                             request.host, std::chrono::steady_clock::now()});
    try {
      handler(reply, request);
    } catch (...) {
      // The server answers 500 unless a status went out already; log what the client gets.
      logReply(requestLog, *e, reply.statusWritten() ? reply.status() : 500, "internal error");
      throw;
    }
    logWhenAnswered(requestLog, reply, std::move(e));
  };
}

}  // namespace mirel
