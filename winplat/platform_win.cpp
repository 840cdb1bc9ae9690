/*
 * Answers the platform calls with fixed results and asks the system for nothing. Registry, file
 * and executable-path calls return an error, while the process search, environment lookup and
 * clock give an empty answer and the shell and message calls do nothing.
 */
#include "winplat/platform.h"
// placeholder: replaced by the real implementation
namespace mirel {
// The number is written in decimal, so code 5 gives "winapi error #5".
std::string errorText(uint32_t code) { return "winapi error #" + std::to_string(code); }
Error systemError(uint32_t code) { return Error{code, errorText(code)}; }
// Swapping leaves the former handle with the source object, so no handle is lost or held by both.
RegKey& RegKey::operator=(RegKey&& o) noexcept { std::swap(h_, o.h_); return *this; }
RegKey::~RegKey() {}
Result<RegKey> openKey(Hive, std::string_view, KeyAccess) { return std::unexpected(systemError(kErrorNotSupported)); }
Result<RegKey> createKey(std::string_view) { return std::unexpected(systemError(kErrorNotSupported)); }
Result<std::string> readText(const RegKey&, std::string_view) { return std::unexpected(systemError(kErrorNotSupported)); }
Status writeText(const RegKey&, std::string_view, std::string_view) { return std::unexpected(systemError(kErrorNotSupported)); }
Status deleteValue(const RegKey&, std::string_view) { return std::unexpected(systemError(kErrorNotSupported)); }
// The visitor is not called, so a caller must not count on its side effects.
bool anyProcess(const std::function<bool(std::string_view)>&) { return false; }
void shellOpen(std::string_view) {}
void message(std::string_view, std::string_view, unsigned) {}
Result<std::string> executablePath() { return std::unexpected(systemError(kErrorNotSupported)); }
std::optional<std::string> environment(std::string_view) { return std::nullopt; }
// Each call yields the same value-initialised time, so two readings show no time passing.
FileTime now() { return {}; }
Result<FileTime> fileModified(std::string_view) { return std::unexpected(systemError(kErrorFileNotFound)); }
Status readWholeFile(std::string_view, std::string&) { return std::unexpected(systemError(kErrorFileNotFound)); }
}  // namespace mirel
