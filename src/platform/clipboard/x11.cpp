// The X11 clipboard: the CLIPBOARD selection, owned by a small window of our
// own on a connection of our own. While the selection is ours, a thread
// answers the other applications' requests for it (its targets and its text
// as UTF8_STRING); when another application takes the selection, the text is
// dropped. Every Xlib call happens under one lock.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>

#include "base/thread.hpp"
#include "platform/clipboard/clipboard.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
// Xlib's macro of this name would replace the project's result type.
#undef Status

namespace platform::clipboard {

namespace {

constexpr std::string_view kNoDisplay = "Clipboard display unavailable";
constexpr std::string_view kConnectionLost = "Clipboard display connection lost";
constexpr std::string_view kNoAnswer = "Clipboard owner did not answer";
constexpr std::string_view kNoThread = "Clipboard service thread could not start";
// How long a read waits for the selection's owner to answer.
constexpr std::chrono::seconds kReadWait{2};

// A protocol error (a requestor window that vanished while we answered it)
// must not end the process.
int quiet_error(Display*, XErrorEvent*) { return 0; }
int quiet_io_error(Display*) { return 0; }

class X11Pasteboard final : public Pasteboard, public std::enable_shared_from_this<X11Pasteboard> {
public:
    ~X11Pasteboard() override {
        stop_.store(true);
        wake();
        if (thread_.joinable()) thread_.join();
        {
            std::lock_guard lock(xm_);
            if (!dead_.load()) XDestroyWindow(display_, window_);
            XCloseDisplay(display_);
        }
        for (int fd : wake_)
            if (fd >= 0) ::close(fd);
    }

    static Result<std::shared_ptr<X11Pasteboard>> open(const std::string& name) {
        static std::once_flag handlers;
        std::call_once(handlers, [] {
            XSetErrorHandler(&quiet_error);
            XSetIOErrorHandler(&quiet_io_error);
        });
        Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
        if (!display) return base::fail(std::string(kNoDisplay));
        auto board = std::shared_ptr<X11Pasteboard>(new X11Pasteboard(display));
        if (::pipe2(board->wake_, O_CLOEXEC | O_NONBLOCK) != 0) return base::fail(std::string(kNoThread));
        auto thread = base::spawn_thread({.name = "tav-clipboard"}, [raw = board.get()] { raw->serve(); });
        if (!thread) return base::fail(std::string(kNoThread));
        board->thread_ = std::move(*thread);
        return board;
    }

    Result<Read> read_text(std::size_t max_bytes) override {
        std::unique_lock lock(xm_);
        if (dead_.load()) return base::fail(std::string(kConnectionLost));
        const ::Window owner = XGetSelectionOwner(display_, clipboard_);
        if (owner == window_) return own_text(max_bytes);
        if (owner == None) return Read{};
        notified_ = false;
        XDeleteProperty(display_, window_, property_);
        XConvertSelection(display_, clipboard_, utf8_, property_, window_, CurrentTime);
        XFlush(display_);
        wake();
        if (!cv_.wait_for(lock, kReadWait, [&] { return notified_ || dead_.load(); }))
            return base::fail(std::string(kNoAnswer));
        if (dead_.load()) return base::fail(std::string(kConnectionLost));
        if (notified_property_ == None) return Read{};  // no plain text on offer
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        const long units = static_cast<long>(max_bytes / 4 + 1);
        const int got = XGetWindowProperty(display_, window_, property_, 0, units, True, AnyPropertyType, &type,
                                           &format, &count, &after, &data);
        Read read;
        if (got != Success) {
            read = Read{};
        } else if (type == incr_ || after > 0 || count > max_bytes) {
            read.too_long = true;  // sent in pieces, or longer than wanted: not fetched
        } else if (format == 8 && data) {
            read.text = std::string(reinterpret_cast<const char*>(data), count);
        }
        if (data) XFree(data);
        XDeleteProperty(display_, window_, property_);
        XFlush(display_);
        return read;
    }

    Result<std::unique_ptr<Write>> prepare() override;

    // Takes the selection, offering `content` (none: nothing, an empty clipboard).
    bool take(std::optional<std::string> content) {
        std::lock_guard lock(xm_);
        if (dead_.load()) return false;
        content_ = std::move(content);
        XSetSelectionOwner(display_, clipboard_, window_, CurrentTime);
        owned_ = XGetSelectionOwner(display_, clipboard_) == window_;
        if (!owned_) content_.reset();
        XFlush(display_);
        wake();
        return owned_ && !dead_.load();
    }

private:
    explicit X11Pasteboard(Display* display) : display_(display) {
        XSetIOErrorExitHandler(display_, &X11Pasteboard::on_io_exit, this);
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
        clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
        utf8_ = XInternAtom(display_, "UTF8_STRING", False);
        text_ = XInternAtom(display_, "TEXT", False);
        targets_ = XInternAtom(display_, "TARGETS", False);
        incr_ = XInternAtom(display_, "INCR", False);
        property_ = XInternAtom(display_, "TAVLINOR_CLIPBOARD", False);
        XFlush(display_);
    }

    // The connection broke: every later call fails instead of ending the process.
    static void on_io_exit(Display*, void* self) {
        auto* board = static_cast<X11Pasteboard*>(self);
        board->dead_.store(true);
        board->cv_.notify_all();
    }

    Read own_text(std::size_t max_bytes) const {
        if (content_ && content_->size() > max_bytes) return Read{std::nullopt, true};
        return Read{content_, false};
    }

    void wake() {
        const char byte = 1;
        if (wake_[1] >= 0) {
            const ssize_t written = ::write(wake_[1], &byte, 1);
            (void)written;  // a full pipe already holds a wake
        }
    }

    void serve() {
        const int fd = ConnectionNumber(display_);
        while (!stop_.load() && !dead_.load()) {
            {
                std::lock_guard lock(xm_);
                while (!dead_.load() && XPending(display_) > 0) {
                    XEvent event;
                    XNextEvent(display_, &event);
                    handle(event);
                }
            }
            pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            // The time-out only bounds how late a stop is noticed if a wake is lost.
            ::poll(fds, 2, 500);
            char drain[64];
            while (::read(wake_[0], drain, sizeof drain) > 0) {
            }
        }
        cv_.notify_all();
    }

    void handle(XEvent& event) {
        switch (event.type) {
            case SelectionRequest: answer(event.xselectionrequest); break;
            case SelectionClear:
                if (event.xselectionclear.selection == clipboard_) {
                    owned_ = false;
                    content_.reset();
                }
                break;
            case SelectionNotify:
                if (event.xselection.requestor == window_ && event.xselection.selection == clipboard_) {
                    notified_ = true;
                    notified_property_ = event.xselection.property;
                    cv_.notify_all();
                }
                break;
            default: break;
        }
    }

    void answer(const XSelectionRequestEvent& request) {
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = request.display;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.time = request.time;
        reply.property = None;
        // Clients older than the conventions name no property: the target is used.
        const Atom property = request.property == None ? request.target : request.property;
        if (request.selection == clipboard_ && request.owner == window_ && owned_) {
            if (request.target == targets_) {
                const Atom offered[3] = {targets_, utf8_, text_};
                XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(offered), content_ ? 3 : 1);
                reply.property = property;
            } else if ((request.target == utf8_ || request.target == text_) && content_) {
                XChangeProperty(display_, request.requestor, property, utf8_, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(content_->data()),
                                static_cast<int>(content_->size()));
                reply.property = property;
            }
        }
        XSendEvent(display_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(display_);
    }

    Display* display_;
    ::Window window_ = 0;
    Atom clipboard_ = None, utf8_ = None, text_ = None, targets_ = None, incr_ = None, property_ = None;

    std::mutex xm_;  // every Xlib call and the state below
    std::condition_variable cv_;
    std::optional<std::string> content_;
    bool owned_ = false;
    bool notified_ = false;
    Atom notified_property_ = None;
    std::atomic<bool> dead_{false};
    std::atomic<bool> stop_{false};
    int wake_[2] = {-1, -1};
    base::Thread thread_;
};

class X11Write final : public Write {
public:
    explicit X11Write(std::shared_ptr<X11Pasteboard> board) : board_(std::move(board)) {}
    void clear() override { board_->take(std::nullopt); }
    bool set(std::string_view text) override { return board_->take(std::string(text)); }

private:
    std::shared_ptr<X11Pasteboard> board_;
};

Result<std::unique_ptr<Write>> X11Pasteboard::prepare() {
    if (dead_.load()) return base::fail(std::string(kConnectionLost));
    return std::unique_ptr<Write>(std::make_unique<X11Write>(shared_from_this()));
}

}  // namespace

Result<std::shared_ptr<Pasteboard>> open_x11(const std::string& display_name) {
    auto board = TRY(X11Pasteboard::open(display_name));
    return std::shared_ptr<Pasteboard>(std::move(board));
}

}  // namespace platform::clipboard
