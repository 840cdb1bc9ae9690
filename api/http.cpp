#include "api/http.h"
// placeholder: replaced by the real implementation
namespace mirel {
std::string_view Request::header(std::string_view) const { return {}; }
void Reply::setHeader(std::string_view, std::string_view) {}
std::string_view Reply::header(std::string_view) const { return {}; }
void Reply::writeStatus(int s) { status_ = s; }
void Reply::writeBody(std::string_view) {}
std::string canonicalHeaderName(std::string_view n) { return std::string(n); }
}  // namespace mirel
