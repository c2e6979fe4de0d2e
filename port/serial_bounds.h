// Every wait, retry and poll bound of the serial engine (port kit, ATA
// register primitives, serial flash sequence), each beside its rule, and the
// one helper that runs a poll on the machine's clock.
#pragma once

#include <functional>
#include <string_view>

namespace zeffra {

struct PollBound {
  std::string_view what;  // the step, for the trace
  double seconds;         // the poll ends when more than this has passed
};

// ---- ATA register primitives ---------------------------------------------

// A probe resets the device with 5 s for its busy phase, then sends
// INQUIRY with 2 s; the flash sequence runs every command with 1 s.
inline constexpr double kProbeResetTimeoutSeconds = 5.0;
inline constexpr double kProbeInquiryTimeoutSeconds = 2.0;
inline constexpr double kFlashCommandTimeoutSeconds = 1.0;
// DEVICE RESET: 100 ms before the first status read.
inline constexpr double kResetSettleMs = 100;
// The controller's status reaches its ready value within 3 s.
inline constexpr PollBound kStatusValueWait{"status value", 3.0};
// Entering flash mode: 200 ms first, then up to 30 tries 50 ms apart.
inline constexpr double kEnterFlashSettleMs = 200;
inline constexpr int kEnterFlashTries = 30;
inline constexpr double kEnterFlashPauseMs = 50;

// ---- The flash sequence --------------------------------------------------

// Clearing unit attention: TEST UNIT READY while the drive becomes ready or
// reports unit attention, 300 ms apart, for 2 s.
inline constexpr double kUnitReadySeconds = 2.0;
inline constexpr double kUnitReadyPauseMs = 300;
// The flash chip's status register reaches a value within 3 s (the result
// is not evaluated: a chip still busy fails the read-back).
inline constexpr PollBound kFlashStatusWait{"flash status", 3.0};
// Writing the status register: 1 ms after the enable, 30 ms after the write.
inline constexpr double kStatusEnableSettleMs = 1;
inline constexpr double kStatusWriteSettleMs = 30;
// A chip erase: 1 ms after write enable.
inline constexpr double kChipEraseSettleMs = 1;
// Types 6 and 8 wait while the chip reports busy before their status write
// and erase. Our bound: the longest chip erase of these parts is some
// seconds; 30 s.
inline constexpr PollBound kBusyClearWait{"busy clear", 30.0};
// After re-enumerating the controllers at the engine's end.
inline constexpr double kReenumerateSettleSeconds = 3.0;

// Every poll's pause between two looks: the window messages of the calling
// thread run, then the thread sleeps this long on the machine's clock.
inline constexpr double kPollSliceMicroseconds = 20;

// Lets pending window messages run (on the user-interface thread) and
// sleeps one poll slice.
void pollPause();

// Calls `done` until it is true (true) or more than the bound's seconds
// have passed since the first call (false), pausing between calls.
bool pollWithin(const PollBound& bound, const std::function<bool()>& done);

}  // namespace zeffra
