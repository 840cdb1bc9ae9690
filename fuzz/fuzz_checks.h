// The invariants that the fuzz targets check on every input. The libFuzzer targets and the
// corpus replay test (tests/unit/fuzzreplay) both call these, so every corpus file is checked
// the same way in the ordinary test run as while fuzzing.
#pragma once

#include <string>
#include <string_view>

namespace mirel::fuzzing {

// Feeds `bytes` to the request-head parser as the bytes received on a connection, and the
// resulting head to the step that builds the handler's request (percent-decoding included).
// Checks: every view lies inside the input and inside the head; the consumed length never
// exceeds the input; outputs are cleared unless the head is complete; a decision once made
// (complete, bad, too large) is the same for every longer input, so a prefix of a complete head
// is never bad; the request built from a complete head carries the decoded path, the host and
// the headers as sent, and the host the gate judges is empty when the target holds "#" and is
// the whole authority (user info included) of an absolute-form target. Gives "" when every
// check holds, else what broke.
std::string checkRequestHead(std::string_view bytes);

// Reads a JSON object (names and values of the four kinds) from `bytes`, encodes it with the
// JSON writer and checks: the output is strict, compact JSON; members come out once each, in
// ascending byte order of their names, the last value set for a name winning; every text comes
// back identical when it is valid UTF-8, with each invalid byte as U+FFFD otherwise; no raw
// "<", ">", "&", U+2028 or U+2029 appears; integers come back exactly; a reply written with the
// object carries the exact Content-Length and Content-Type. Gives "" when every check holds.
std::string checkJsonWriter(std::string_view bytes);

}  // namespace mirel::fuzzing
