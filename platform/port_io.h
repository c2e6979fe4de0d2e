// Port access: byte, word and double-word reads and writes of I/O ports,
// as the port driver of the kernel-driver engine and the serial engine's
// register primitives need them (the legacy IDE channels and the PCI
// configuration ports CF8h/CFCh). On a real machine this takes privileges:
// open() asks for them once and says why it could not have them.
#pragma once

#include <cstdint>
#include <string>

namespace zeffra::platform {

// Access widths, numbered as the port driver's requests number them.
enum class PortWidth : std::uint8_t { Byte = 1, Word = 2, DoubleWord = 3 };

class PortIo {
 public:
  virtual ~PortIo() = default;

  // Asks for access to the ports; true when granted, otherwise false with
  // the reason in `error`. Reads and writes before a granted open() do
  // nothing (a read returns all ones).
  virtual bool open(std::string& error) = 0;

  // False where open() can never succeed on this system (Windows, where
  // port access takes a kernel driver this program does not include): the
  // port-level engines then write, register and start nothing before they
  // give up. open() still says why.
  virtual bool canEverOpen() const { return true; }

  virtual std::uint32_t read(std::uint16_t port, PortWidth width) = 0;
  virtual void write(std::uint16_t port, std::uint32_t value, PortWidth width) = 0;

  std::uint8_t inByte(std::uint16_t port) { return static_cast<std::uint8_t>(read(port, PortWidth::Byte)); }
  std::uint16_t inWord(std::uint16_t port) { return static_cast<std::uint16_t>(read(port, PortWidth::Word)); }
  std::uint32_t inDouble(std::uint16_t port) { return read(port, PortWidth::DoubleWord); }
  void outByte(std::uint16_t port, std::uint8_t value) { write(port, value, PortWidth::Byte); }
  void outWord(std::uint16_t port, std::uint16_t value) { write(port, value, PortWidth::Word); }
  void outDouble(std::uint16_t port, std::uint32_t value) { write(port, value, PortWidth::DoubleWord); }
};

}  // namespace zeffra::platform
