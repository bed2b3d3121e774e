// Raw key input and the raw prompts.
#include "prompt/raw_input.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <ostream>
#include <stop_token>

#include "prompt/rows.h"
#include "support/strings.h"

namespace kestal::prompt {
namespace {

// Keys travel through two background threads: byteLoop moves bytes from the reader into bytes_,
// and decodeLoop turns them into events in events_, which the prompts take on the caller's thread.
// confirm simply blocks for the next event, while autocomplete waits on one waker for keys, its
// debounce timer and suggestion results. newRawInput enters raw mode and starts the threads; close
// restores the terminal and joins them. After Ctrl-C the terminal is already restored, and close
// then only stops the threads.
constexpr std::string_view kEmptyAnswer = "Enter an agent name (type to search).";

// What the prompt shares with its query tasks; it outlives the prompt if a task does.
struct QueryState {
  explicit QueryState(std::shared_ptr<Waker> waker) : results(1, std::move(waker)) {}

  // Number of the newest query; a task compares its own number with it to see whether its result
  // is still wanted.
  std::atomic<uint64_t> seq{0};
  Channel<QueryResult> results;
  std::atomic<bool> fired{false};
  support::CancelToken cancel;
  std::mutex mu;
  std::condition_variable idle;
  // Query tasks started and not yet finished; guarded by mu, with idle signalled on each decrease.
  int running = 0;
};

}  // namespace

const Error& errCanceled() {
  static const Error kCanceled = Error::Sentinel("canceled");
  return kCanceled;
}

std::unique_ptr<RawInput> newRawInput(Console& console) {
  // Both checks come before MakeRaw, so a refusal here leaves the terminal as it was.
  if (console.dumb || !console.terminal.IsTerminal(console.in_fd)) {
    return nullptr;
  }
  auto saved = console.terminal.MakeRaw(console.in_fd);
  if (!saved) {
    return nullptr;
  }
  return std::unique_ptr<RawInput>(new RawInput(console, std::move(*saved)));
}

RawInput::RawInput(Console& console, std::string saved)
    : console_(console),
      oldState_(std::move(saved)),
      reader_(console.terminal.OpenReader(console.in_fd)) {
  // Created before the threads start, because decodeLoop uses it. The callback only sets a flag
  // and wakes the decoder, so the KeyDecoder is touched by one thread alone.
  escape_timer_ = console_.timers.NewTimer([this] {
    escape_timeout_ = true;
    byte_waker_->Notify();
  });
  byte_task_ = std::thread([this] { byteLoop(); });
  decode_task_ = std::thread([this] { decodeLoop(); });
}

RawInput::~RawInput() { close(); }

void RawInput::byteLoop() {
  for (;;) {
    auto b = reader_->Read();
    if (!b || !bytes_.Push(*b)) {
      // Closing tells decodeLoop that no more bytes will come, whether the read ended or the
      // channel was closed by Stop.
      bytes_.Close();
      return;
    }
  }
}

void RawInput::decodeLoop() {
  KeyDecoder decoder;
  auto send = [&](const std::vector<KeyEvent>& evs) {
    for (const KeyEvent& ev : evs) {
      if (!events_.Push(ev)) {
        return false;
      }
    }
    return true;
  };
  for (;;) {
    // The count is taken before the checks below, so a notification that arrives between them and
    // WaitPast is not slept through.
    const uint64_t seen = byte_waker_->Count();
    if (stopping_) {
      break;
    }
    // Bytes go before the timeout flag: one that is already queued still completes an arrow key
    // even if the timer has just fired.
    if (auto b = bytes_.TryPop()) {
      const bool was_waiting = decoder.AwaitingEscape();
      if (!send(decoder.Feed(*b))) {
        break;
      }
      if (decoder.AwaitingEscape()) {
        // Clears a flag left by an earlier wait, which would otherwise end this Escape at once.
        escape_timeout_ = false;
        escape_timer_->Reset(std::chrono::milliseconds(KeyDecoder::kEscapeWaitMs));
      } else if (was_waiting) {
        escape_timer_->Stop();
      }
      continue;
    }
    if (bytes_.Drained()) {
      send(decoder.Close());
      break;
    }
    if (escape_timeout_.exchange(false)) {
      if (!send(decoder.Timeout())) {
        break;
      }
      continue;
    }
    byte_waker_->WaitPast(seen);
  }
  // After this, NextEvent and autocomplete see the end of input once the queued events are used
  // up.
  events_.Close();
}

void RawInput::Stop() {
  // Already joined, so a second call, such as the destructor's after close, does nothing.
  if (!byte_task_.joinable()) {
    return;
  }
  // Each thread may be blocked in a read, a push or a wait, so all of these are ended before the
  // first join.
  stopping_ = true;
  reader_->Interrupt();
  bytes_.Close();
  events_.Close();
  byte_waker_->Notify();
  byte_task_.join();
  decode_task_.join();
  // Released only after the join, as decodeLoop may still reset or stop the timer until then.
  escape_timer_.reset();
}

void RawInput::close() {
  if (!restored_) {
    restored_ = true;
    console_.out << "\033[?25h";
    console_.out.flush();
    (void)console_.terminal.Restore(console_.in_fd, oldState_);
  }
  Stop();
}

void RawInput::restoreAfterInterrupt() {
  console_.out << "\r\n\033[?25h";
  console_.out.flush();
  (void)console_.terminal.Restore(console_.in_fd, oldState_);
  // Makes a later close skip the restore, though it still stops the threads.
  restored_ = true;
}

Error RawInput::abandon(KeyEventKind kind) {
  if (kind == KeyEventKind::kCtrlC) {
    restoreAfterInterrupt();
    return InterruptedError();
  }
  // The terminal stays raw here, so another prompt can run on the same input after an Escape.
  return kind == KeyEventKind::kEsc ? errCanceled() : support::EndOfInput();
}

void RawInput::finishLine(std::string_view label, std::string_view value) {
  // Goes to the start of the cursor's row and erases from there to the end of the screen, then
  // shows the cursor, so the summary takes the place of what stood there.
  console_.out << "\r\033[J\033[?25h" << summaryLine(label, value);
  console_.out.flush();
}

KeyEvent RawInput::NextEvent() {
  if (auto ev = events_.Pop()) {
    return *ev;
  }
  return {KeyEventKind::kEOF, 0};
}

Expected<bool> RawInput::confirm(std::string_view label, bool def) {
  std::ostream& out = console_.out;
  out << label << " [" << (def ? "Y/n" : "y/N") << "]: ";
  out.flush();
  for (;;) {
    const KeyEvent ev = NextEvent();
    switch (ev.kind) {
      case KeyEventKind::kRune:
        if (ev.r == 'y' || ev.r == 'Y') {
          out << "y\r\n";
          out.flush();
          return true;
        }
        if (ev.r == 'n' || ev.r == 'N') {
          out << "n\r\n";
          out.flush();
          return false;
        }
        break;
      case KeyEventKind::kEnter:
        out << "\r\n";
        out.flush();
        return def;
      case KeyEventKind::kEsc:
      case KeyEventKind::kCtrlC:
      case KeyEventKind::kEOF:
        return Fail(abandon(ev.kind));
      default:
        break;
    }
  }
}

Expected<std::string> RawInput::autocomplete(
    const support::CancelToken& cancel, std::string_view label, const SuggestFunc& suggest,
    const std::function<Expected<void>(std::string_view)>& validate) {
  // Shared with the timer callback and the query tasks, so the state stays valid for whichever
  // holds it last.
  auto state = std::make_shared<QueryState>(waker_);
  std::stop_callback link(cancel.token(), [state] { state->cancel.Cancel(); });
  auto debounce = console_.timers.NewTimer([state, waker = waker_] {
    state->fired = true;
    waker->Notify();
  });
  // No query task outlives the prompt: cancel those in flight and wait for them.
  struct Finish {
    std::shared_ptr<QueryState> state;
    std::unique_ptr<Timer>& timer;
    ~Finish() {
      // The timer goes first so that it cannot fire again, then running queries are cancelled and
      // waited for. This runs on every return, and a suggest call that is slow to notice the
      // cancellation delays it.
      timer.reset();
      state->cancel.Cancel();
      std::unique_lock lock(state->mu);
      state->idle.wait(lock, [&] { return state->running == 0; });
    }
  } finish{state, debounce};

  std::ostream& out = console_.out;
  const int width = TerminalWidth(console_);
  AutocompleteModel m = newACModel();
  std::string message;
  renderAutocomplete(out, label, m, message, width);
  for (;;) {
    const uint64_t seen = waker_->Count();
    if (auto result = state->results.TryPop()) {
      m.setResults(result->query, std::move(result->sugg));
      renderAutocomplete(out, label, m, message, width);
      continue;
    }
    if (state->fired.exchange(false)) {
      // A copy, because the user may go on typing in the model while the task runs.
      const std::string q = m.query;
      if (suggest && q.size() >= 2) {
        const uint64_t n = ++state->seq;
        {
          // Counted before the task is spawned; otherwise Finish could see zero while a task was
          // about to start.
          std::lock_guard lock(state->mu);
          ++state->running;
        }
        console_.spawn([state, suggest, q, n] {
          auto found = suggest(state->cancel, q);
          // An answer that is no longer the newest is dropped: if query 1 returns after query 2
          // was started, seq is 2 and its result is ignored.
          if (found && state->seq.load() == n) {
            (void)state->results.TryPop();
            (void)state->results.TryPush(QueryResult{q, std::move(*found)});
          }
          std::lock_guard lock(state->mu);
          --state->running;
          state->idle.notify_all();
        });
      }
      continue;
    }
    std::optional<KeyEvent> ev = events_.TryPop();
    if (!ev) {
      if (events_.Drained()) {
        ev = KeyEvent{KeyEventKind::kEOF, 0};
      } else {
        waker_->WaitPast(seen);
        continue;
      }
    }
    switch (ev->kind) {
      case KeyEventKind::kRune:
        m.insert(ev->r);
        // Each edit restarts the 180 ms wait, so a quick run of letters leads to one query for the
        // final text.
        debounce->Reset(std::chrono::milliseconds(kDebounceMs));
        message.clear();
        break;
      case KeyEventKind::kBackspace:
        m.backspace();
        debounce->Reset(std::chrono::milliseconds(kDebounceMs));
        message.clear();
        break;
      case KeyEventKind::kUp:
        m.moveUp();
        break;
      case KeyEventKind::kDown:
        m.moveDown();
        break;
      case KeyEventKind::kEnter: {
        const std::string candidate = m.selected();
        if (candidate.empty()) {
          message = kEmptyAnswer;
          break;
        }
        if (validate) {
          if (auto ok = validate(candidate); !ok) {
            // The refusal is shown under the same prompt, with the typed text kept for editing.
            message = ok.error().what();
            break;
          }
        }
        finishLine(label, candidate);
        return candidate;
      }
      case KeyEventKind::kEsc:
      case KeyEventKind::kCtrlC:
      case KeyEventKind::kEOF:
        return Fail(abandon(ev->kind));
      case KeyEventKind::kNone:
        break;
    }
    renderAutocomplete(out, label, m, message, width);
  }
}

}  // namespace kestal::prompt
