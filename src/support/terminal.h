// Terminal control behind an interface: detection, raw mode with restore, width, and an
// interruptible byte reader, so prompts run against fakes in tests.
#pragma once

#include <memory>
#include <string>

#include "support/error.h"

namespace kestal::support {

/// The error every input reader reports when its input has ended.
const Error& EndOfInput();

/// Reads single bytes from an input; blocks until a byte, the end, or Interrupt().
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  /// The next byte; EndOfInput() at the end, another error when reading fails or
  /// the reader was interrupted.
  [[nodiscard]] virtual Expected<unsigned char> Read() = 0;
  /// Makes a pending and every later Read() fail; safe from any thread.
  virtual void Interrupt() = 0;
};

class Terminal {
 public:
  virtual ~Terminal() = default;
  [[nodiscard]] virtual bool IsTerminal(int fd) = 0;
  /// Switches fd to raw mode; returns the previous settings in an opaque form.
  [[nodiscard]] virtual Expected<std::string> MakeRaw(int fd) = 0;
  /// Puts back settings that MakeRaw returned.
  [[nodiscard]] virtual Expected<void> Restore(int fd, const std::string& saved) = 0;
  /// Column count, or 0 when unknown.
  [[nodiscard]] virtual int Columns(int fd) = 0;
  [[nodiscard]] virtual std::unique_ptr<ByteReader> OpenReader(int fd) = 0;
};

/// The operating system's terminal.
Terminal& SystemTerminal();

}  // namespace kestal::support
