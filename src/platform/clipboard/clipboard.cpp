// The process-wide pasteboard and the simulated clipboard.

#include "platform/clipboard/clipboard.hpp"

namespace platform::clipboard {

namespace {

constexpr std::string_view kSimulatedUnavailable = "Clipboard unavailable";

std::mutex& installed_mutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<Pasteboard>& installed() {
    static std::shared_ptr<Pasteboard> board;
    return board;
}

}  // namespace

std::shared_ptr<SimulatedPasteboard> simulated() {
    static const std::shared_ptr<SimulatedPasteboard> board = std::make_shared<SimulatedPasteboard>();
    return board;
}

std::shared_ptr<Pasteboard> pasteboard() {
    std::lock_guard lock(installed_mutex());
    if (!installed()) return simulated();
    return installed();
}

std::shared_ptr<Pasteboard> install(std::shared_ptr<Pasteboard> board) {
    std::lock_guard lock(installed_mutex());
    auto previous = installed() ? installed() : std::shared_ptr<Pasteboard>(simulated());
    installed() = std::move(board);
    return previous;
}

class SimulatedWrite final : public Write {
public:
    explicit SimulatedWrite(std::shared_ptr<SimulatedPasteboard> board) : board_(std::move(board)) {}
    void clear() override {
        std::function<void()> hook;
        {
            std::lock_guard lock(board_->mutex_);
            board_->text_.reset();
            ++board_->clears_;
            hook = board_->script_.on_clear;
        }
        if (hook) hook();
    }
    bool set(std::string_view text) override {
        std::lock_guard lock(board_->mutex_);
        if (board_->script_.set_fails) return false;
        board_->text_ = std::string(text);
        ++board_->sets_;
        return true;
    }

private:
    std::shared_ptr<SimulatedPasteboard> board_;
};

void SimulatedPasteboard::script(Script script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
}

std::optional<std::string> SimulatedPasteboard::text() const {
    std::lock_guard lock(mutex_);
    return text_;
}

void SimulatedPasteboard::set_text(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
}

std::size_t SimulatedPasteboard::clears() const {
    std::lock_guard lock(mutex_);
    return clears_;
}

std::size_t SimulatedPasteboard::sets() const {
    std::lock_guard lock(mutex_);
    return sets_;
}

Result<Read> SimulatedPasteboard::read_text(std::size_t max_bytes) {
    std::lock_guard lock(mutex_);
    if (script_.unavailable) return base::fail(std::string(kSimulatedUnavailable));
    if (text_ && text_->size() > max_bytes) return Read{std::nullopt, true};
    return Read{text_, false};
}

Result<std::unique_ptr<Write>> SimulatedPasteboard::prepare() {
    {
        std::lock_guard lock(mutex_);
        if (script_.unavailable) return base::fail(std::string(kSimulatedUnavailable));
    }
    return std::unique_ptr<Write>(std::make_unique<SimulatedWrite>(shared_from_this()));
}

namespace {
class UnavailablePasteboard final : public Pasteboard {
public:
    explicit UnavailablePasteboard(std::string reason) : reason_(std::move(reason)) {}
    Result<Read> read_text(std::size_t) override { return base::fail(reason_); }
    Result<std::unique_ptr<Write>> prepare() override { return base::fail(reason_); }

private:
    std::string reason_;
};
}  // namespace

std::shared_ptr<Pasteboard> unavailable(std::string reason) {
    return std::make_shared<UnavailablePasteboard>(std::move(reason));
}

}  // namespace platform::clipboard
