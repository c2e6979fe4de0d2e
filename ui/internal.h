// Shared state and helpers inside the form library; not for other folders.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zeffra::ui {
class Application;
class Timer;
}  // namespace zeffra::ui

namespace zeffra::ui::internal {

// The process's application and the lock that guards posting to it.
std::mutex& applicationMutex();
std::atomic<Application*>& currentApplication();

// Every live timer (user-interface thread only).
std::vector<Timer*>& timers();
std::uint64_t nextTimerSequence();

// Worker threads started and not yet ended.
std::atomic<int>& aliveThreads();
// Ends a wait of the application's loop (any thread).
void wakeApplication();

std::uint64_t nextWindowId();

std::vector<std::string> splitLines(std::string_view text);
std::size_t decodeUtf8(std::string_view text, std::size_t pos, char32_t& codePoint);
bool isWide(char32_t codePoint);
bool equalsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace zeffra::ui::internal
