// The updater's program entry: chooses the machine it runs on, opens the
// trace, runs the application and writes the machine's state back.
#include "app/program.h"

#ifdef _WIN32
// On Windows the arguments are taken from the system's own command line
// (UTF-16) and handed on as UTF-8, so a firmware file named in any language
// is found. The program is a windowed one; started from a console, its few
// messages for the console (a machine folder that cannot be read) go there.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string utf8(const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  out.pop_back();  // the terminator
  return out;
}

bool hasHandle(DWORD which) {
  HANDLE h = GetStdHandle(which);
  return h != nullptr && h != INVALID_HANDLE_VALUE;
}

void useParentConsole() {
  if (hasHandle(STD_OUTPUT_HANDLE) && hasHandle(STD_ERROR_HANDLE)) return;  // handed down already
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
  if (!hasHandle(STD_OUTPUT_HANDLE)) std::freopen("CONOUT$", "w", stdout);
  if (!hasHandle(STD_ERROR_HANDLE)) std::freopen("CONOUT$", "w", stderr);
}

}  // namespace

int main() {
  useParentConsole();
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> arguments;
  for (int i = 0; wide != nullptr && i < count; ++i) arguments.push_back(utf8(wide[i]));
  if (wide != nullptr) LocalFree(wide);
  std::vector<char*> argv;
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  return zeffra::runProgram(static_cast<int>(arguments.size()), argv.data());
}
#else
int main(int argc, char** argv) { return zeffra::runProgram(argc, argv); }
#endif
