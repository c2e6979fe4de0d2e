/*
 * Runs an engine's run in a forked child and carries the resulting Outcome back to the parent as
 * JSON text over a pipe; toJson and outcomeFromJson are the two ends of that format. The parent
 * reads the pipe to its end, then reaps the child and sorts the exit. The kHangExit status that
 * endAsHang produces is a hang, a signal or a nonzero or silent exit is a crash, and otherwise the
 * JSON text is parsed into the result. Without fork the engine runs in this process instead.
 */
#include "faults/isolated.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#if defined(__unix__)
#include <csignal>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>
#define ZEFFRA_FAULTS_FORK 1
#endif

namespace zeffra::faults {

void endAsHang() {
  // Flushes every C stream so output the run buffered is not lost, since _exit skips the flushing
  // that exit would do.
  std::fflush(nullptr);
  _exit(kHangExit);
}

nlohmann::json toJson(const Outcome& o) {
  return {{"ended", o.ended},
          {"exitCode", o.exitCode},
          {"reportedSuccess", o.reportedSuccess},
          {"reportedFailure", o.reportedFailure},
          {"flashHoldsImage", o.flashHoldsImage},
          {"virtualSeconds", o.virtualSeconds},
          {"machineReloads", o.machineReloads},
          {"machineError", o.machineError},
          {"crash", o.crash},
          {"trace", o.trace}};
}

Outcome outcomeFromJson(const nlohmann::json& j) {
  Outcome o;
  // Every key is optional: a missing one keeps the same default as Outcome's own, so an empty
  // object reads as a run that did not end, with exit code -1.
  o.ended = j.value("ended", false);
  o.exitCode = j.value("exitCode", -1);
  o.reportedSuccess = j.value("reportedSuccess", false);
  o.reportedFailure = j.value("reportedFailure", false);
  o.flashHoldsImage = j.value("flashHoldsImage", false);
  o.virtualSeconds = j.value("virtualSeconds", 0.0);
  o.machineReloads = j.value("machineReloads", false);
  o.machineError = j.value("machineError", "");
  o.crash = j.value("crash", "");
  // A missing trace leaves the vector empty.
  if (j.contains("trace")) o.trace = j["trace"].get<std::vector<nlohmann::json>>();
  return o;
}

#if ZEFFRA_FAULTS_FORK

namespace {

// Loops over partial writes and retries a write interrupted by a signal; any other error, or a
// write of zero bytes, gives false.
bool writeAll(int fd, const std::string& text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto n = ::write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

Outcome runIsolated(Engine& engine, const Cell* cell) {
  int fds[2];
  if (::pipe(fds) != 0) {
    Outcome o;
    o.crash = std::string("no pipe: ") + std::strerror(errno);
    return o;
  }
  // Flushing before fork keeps buffered output from being written twice, once by each process.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    Outcome o;
    o.crash = std::string("no child: ") + std::strerror(errno);
    return o;
  }
  if (pid == 0) {
    ::close(fds[0]);
    std::string text;
    try {
      // Texts a device answered may hold bytes that are not UTF-8 (a
      // corrupted identification): replace them, as the trace file does.
      text = toJson(engine.run(cell)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception& e) {
      Outcome o;
      o.crash = std::string("exception: ") + e.what();
      // An exception from run still reaches the parent as an outcome whose crash names it.
      text = toJson(o).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    const bool written = writeAll(fds[1], text);
    ::close(fds[1]);
    std::fflush(nullptr);
    // _exit skips static destructors and atexit handlers copied from the parent; status 3 marks a
    // failed write, which the parent reports as an exit without an outcome.
    _exit(written ? 0 : 3);
  }
  ::close(fds[1]);
  // Closing the write end lets read see end of file once the child closes its copy; the pipe is
  // drained before waitpid so a child with more output than the pipe holds is not left blocked on
  // write.
  std::string text;
  char buffer[65536];
  for (;;) {
    const auto n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  Outcome o;
  // A hang returns ended false with no crash text, which judge reports as a hang.
  if (WIFEXITED(status) && WEXITSTATUS(status) == kHangExit) {
    o.ended = false;
    return o;
  }
  if (WIFSIGNALED(status)) {
    o.crash = std::string("signal ") + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
    return o;
  }
  // Any other nonzero status, including 3 from a failed write, or a zero status with nothing read
  // lands here.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.empty()) {
    o.crash = "exit status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
              " without an outcome (a sanitizer report, or an abort)";
    return o;
  }
  try {
    return outcomeFromJson(nlohmann::json::parse(text));
  } catch (const std::exception& e) {
    o.crash = std::string("unreadable outcome: ") + e.what();
    return o;
  }
}

#else

// The run shares this process, so a crash or endAsHang ends the whole program rather than one
// cell.
Outcome runIsolated(Engine& engine, const Cell* cell) { return engine.run(cell); }

#endif

}  // namespace zeffra::faults
