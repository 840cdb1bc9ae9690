#include "api/server.h"
// placeholder: replaced by the real implementation
namespace mirel {
Listener& Listener::operator=(Listener&& o) noexcept { std::swap(fd_, o.fd_); return *this; }
Listener::~Listener() {}
Result<Listener> listen(unsigned short) { return fail(0, "not built yet"); }
Error serve(Listener, Handler) { return Error{0, "not built yet"}; }
}  // namespace mirel
