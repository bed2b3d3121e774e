// Raw-mode key input decoded on background tasks, and the prompts that run on it:
// autocomplete and the single-key confirmation.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "prompt/autocomplete.h"
#include "prompt/channel.h"
#include "prompt/console.h"
#include "prompt/keys.h"
#include "support/cancel.h"
#include "support/error.h"

namespace kestal::prompt {

/// What the raw prompts return when the user presses Escape.
const Error& errCanceled();

class RawInput {
 public:
  static constexpr int kDebounceMs = 180;

  ~RawInput();
  RawInput(const RawInput&) = delete;
  RawInput& operator=(const RawInput&) = delete;

  /// Asks for text while showing suggestions from `suggest` (may be empty) for what is typed;
  /// `validate` (may be empty) can refuse the answer, which keeps the prompt open.
  [[nodiscard]] Expected<std::string> autocomplete(
      const support::CancelToken& cancel, std::string_view label, const SuggestFunc& suggest,
      const std::function<Expected<void>(std::string_view)>& validate);
  /// A yes/no question answered by one key.
  [[nodiscard]] Expected<bool> confirm(std::string_view label, bool def);
  /// Replaces the prompt area by the summary of an answer.
  void finishLine(std::string_view label, std::string_view value);
  /// Shows the cursor, restores the terminal and stops the background tasks.
  void close();
  /// Restores the terminal after Ctrl-C; the prompt then returns InterruptedError().
  void restoreAfterInterrupt();

 private:
  friend std::unique_ptr<RawInput> newRawInput(Console& console);
  RawInput(Console& console, std::string saved);
  void byteLoop();
  void decodeLoop();
  void Stop();
  /// The next key event; KeyEventKind::kEOF once the decoder has ended.
  KeyEvent NextEvent();
  /// The error of a key that ends a prompt without an answer: Esc cancels, end of input
  /// fails, Ctrl-C restores the terminal and interrupts the command.
  Error abandon(KeyEventKind kind);

  Console& console_;
  std::string oldState_;
  bool restored_ = false;
  std::unique_ptr<support::ByteReader> reader_;
  std::shared_ptr<Waker> waker_ = std::make_shared<Waker>();       // wakes prompts
  std::shared_ptr<Waker> byte_waker_ = std::make_shared<Waker>();  // wakes the decoder
  Channel<KeyEvent> events_{8, waker_};
  Channel<unsigned char> bytes_{16, byte_waker_};
  std::atomic<bool> escape_timeout_{false};
  std::atomic<bool> stopping_{false};
  std::unique_ptr<Timer> escape_timer_;
  std::thread byte_task_;
  std::thread decode_task_;
};

/// Enters raw mode and starts reading keys; nullptr (and nothing changed) when standard
/// input is not a terminal, the terminal is dumb, or raw mode cannot be entered.
std::unique_ptr<RawInput> newRawInput(Console& console);

}  // namespace kestal::prompt
