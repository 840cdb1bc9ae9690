// MirelHelper.exe: the startup sequence, then the tray on the main thread.
#include <windows.h>
#include <shellapi.h>

#include <optional>
#include <string>

#include "app/startup.h"
#include "tray/tray_app.h"
#include "winplat/unicode.h"
#include "winplat/win32.h"

namespace {

// The first argument after the program name, from the process's UTF-16 command line, as
// UTF-8; nullopt when there is none.
std::optional<std::string> firstArgument() {
  int argc = 0;
  wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &argc);
  const mirel::win::UniqueLocal owner(args);  // one LocalAlloc block holds the array and its texts
  if (!owner || argc < 2) return std::nullopt;
  const wchar_t* arg = args[1];
  return mirel::utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(arg),
                                                std::char_traits<wchar_t>::length(arg)));
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  const std::optional<std::string> first = firstArgument();
  // The setup program starts the copy it has just installed with this flag: the icon then says
  // where it is. The helper keeps no record of it; a later start shows nothing.
  const bool startedBySetup = first == std::string_view(mirel::kInstalledFlag);
  mirel::runHelper(first, mirel::defaultSteps([startedBySetup] { mirel::runTray(startedBySetup); }));
  // The server and its connections may still be running: end the process here, without
  // returning through static destructors that their threads could still be using.
  ExitProcess(0);
}
