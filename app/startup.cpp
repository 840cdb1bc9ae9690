#include "app/startup.h"
// placeholder: replaced by the real implementation
namespace mirel {
bool isLinkArgument(std::string_view) { return false; }
int runHelper(bool, const std::function<void()>& runDesktop) { runDesktop(); return 0; }
}  // namespace mirel
