// The guard bytes of the older loader families: fixed values a drive checks
// before it takes the command that carries them. They are ours: the drives
// of these families are built to accept exactly these.
#pragma once

#include <array>
#include <cstdint>

namespace zeffra {

// Bytes 2-5 of the signature command FDh F1h: the buffer-mode family
// answers it, the checksummed FAh family is opened by it.
inline constexpr std::array<std::uint8_t, 4> kLoaderSignature{'Q', 'X', 'F', 'W'};

// Bytes 2-11 of the tray-open family's unlock F0h 00h: nine ASCII
// characters and one binary byte. The binary byte is also byte 11 of every
// tray-open write.
inline constexpr std::array<std::uint8_t, 10> kUnlockGuard{'Q', 'X', 'K', 'U', 'N', 'L', 'O', 'C', 'K', 0xA7};

// The four codes of CC select (bytes 4-7), in the order they are tried: a
// CBh/CCh drive takes the one its model was given.
inline constexpr std::array<std::array<std::uint8_t, 4>, 4> kCcSelectCodes{{
    {'M', '3', '5', '0'},
    {'R', '1', '7', '2'},
    {'T', '6', '0', '4'},
    {'V', '9', '1', '8'},
}};

}  // namespace zeffra
