#include "winplat/link_registration.h"

#include "winplat/diagnostics.h"
#include "winplat/platform.h"

namespace mirel {

namespace {

constexpr std::string_view kFailed = "registering the mirelhelper: link failed";

void tell(const Error& e) {
  // The native build has no registry: there is nothing to register, and nothing has failed.
  if (e.code != kErrorNotSupported) reportFailure(kFailed, e);
}

// True when `done` succeeded; otherwise tells of the failure.
bool reported(const Status& done) {
  if (!done) tell(done.error());
  return static_cast<bool>(done);
}

}  // namespace

void registerLink() {
  const Result<std::string> path = executablePath();
  if (!path) return tell(path.error());
  {
    const Result<RegKey> key = createKey(kLinkKey);
    if (!key) return tell(key.error());
    if (!reported(writeText(*key, "", "URL:Mirel Helper"))) return;
    if (!reported(writeText(*key, "URL Protocol", ""))) return;
  }  // closed before the next key is created
  const Result<RegKey> command = createKey(kLinkCommandKey);
  if (!command) return tell(command.error());
  std::string line;
  line.append(1, '"').append(*path).append("\" \"%1\"");
  (void)reported(writeText(*command, "", line));  // the last step: nothing follows either way
}

}  // namespace mirel
