#pragma once
// The system clipboard's plain text.
//
// On Linux the system clipboard is the X11 CLIPBOARD selection of the display
// the window shell runs on: whoever owns the selection serves its content to
// the other applications on request, so an X11 pasteboard keeps its own
// connection and a thread that answers those requests for as long as it owns
// the selection. The process-wide pasteboard is the simulated one (in memory:
// the headless shell and the tests) unless the application installed another.
//
//   auto board = platform::clipboard::pasteboard();
//   auto read = TRY(board->read_text(65'536));   // read.text empty: no plain text
//   auto write = TRY(board->prepare());           // one write's hold on the clipboard
//   write->clear();                               // previous content and formats gone
//   bool ok = write->set(text);

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace platform::clipboard {

// What one read found: the plain UTF-8 text, none, or text longer than the
// reader's limit (not fetched).
struct Read {
    std::optional<std::string> text;
    bool too_long = false;
};

// One write's hold on the clipboard; released when destroyed.
class Write {
public:
    virtual ~Write() = default;
    // Empties the clipboard, previous formats included.
    virtual void clear() = 0;
    // Puts the text on the clipboard as plain UTF-8; true when the clipboard now holds it.
    virtual bool set(std::string_view text) = 0;
};

class Pasteboard {
public:
    virtual ~Pasteboard() = default;
    // The clipboard's plain text, up to `max_bytes` bytes.
    virtual Result<Read> read_text(std::size_t max_bytes) = 0;
    // Gets hold of the clipboard for one write; an error when it cannot be reached.
    virtual Result<std::unique_ptr<Write>> prepare() = 0;
};

// The process-wide pasteboard (the simulated one unless another was installed).
// Callers keep the returned pointer for as long as they use it.
std::shared_ptr<Pasteboard> pasteboard();
// Installs `board` (nullptr restores the simulated one); returns the previous one.
std::shared_ptr<Pasteboard> install(std::shared_ptr<Pasteboard> board);

// An in-memory clipboard, scriptable by tests and the headless shell.
class SimulatedPasteboard final : public Pasteboard, public std::enable_shared_from_this<SimulatedPasteboard> {
public:
    struct Script {
        bool unavailable = false;   // reads and prepares fail
        bool set_fails = false;     // set answers false and leaves the clipboard empty
        // Runs inside clear(), after the clipboard was emptied (a test's moment
        // between clearing and setting).
        std::function<void()> on_clear;
    };
    void script(Script script);
    // The clipboard as another application would see it.
    std::optional<std::string> text() const;
    void set_text(std::optional<std::string> text);
    // Writes so far: clears and successful sets.
    std::size_t clears() const;
    std::size_t sets() const;

    Result<Read> read_text(std::size_t max_bytes) override;
    Result<std::unique_ptr<Write>> prepare() override;

private:
    friend class SimulatedWrite;
    mutable std::mutex mutex_;
    std::optional<std::string> text_;
    Script script_;
    std::size_t clears_ = 0;
    std::size_t sets_ = 0;
};

// The process's simulated pasteboard (the default one).
std::shared_ptr<SimulatedPasteboard> simulated();

// A clipboard that cannot be reached: reads and writes fail with `reason`
// (the product without a display: no write is ever reported as done).
std::shared_ptr<Pasteboard> unavailable(std::string reason);

// The CLIPBOARD selection of an X11 display ("" names $DISPLAY). Fails when
// the display cannot be opened.
Result<std::shared_ptr<Pasteboard>> open_x11(const std::string& display_name = {});

}  // namespace platform::clipboard
