#include "winplat/link_registration.h"

#include "winplat/platform.h"

namespace mirel {

void registerLink() {
  const Result<std::string> path = executablePath();
  if (!path) return;
  {
    const Result<RegKey> key = createKey(kLinkKey);
    if (!key) return;
    (void)writeText(*key, "", "URL:Mirel Helper");
    (void)writeText(*key, "URL Protocol", "");
  }  // closed before the next key is created
  const Result<RegKey> command = createKey(kLinkCommandKey);
  if (!command) return;
  std::string line;
  line.append(1, '"').append(*path).append("\" \"%1\"");
  (void)writeText(*command, "", line);
}

}  // namespace mirel
