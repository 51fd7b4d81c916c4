#pragma once
// Showing one file selected in the desktop's file manager, without opening it.
//
// On Linux the request goes to the session's file manager through the
// freedesktop FileManager1 interface ("ShowItems", one file URI), sent with
// `gdbus`; the request answers only whether it could be submitted, never
// whether the selection became visible. Tests install a recorder.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace platform::file_manager {

class Shower {
public:
    virtual ~Shower() = default;
    // Submits one request to show `file_uri` selected.
    virtual Status show_item(std::string_view file_uri) = 0;
};

// A "file://" URI of an absolute path, every byte outside the unreserved set
// and "/" percent-encoded.
std::string file_uri(std::string_view absolute_path);

// The process-wide shower (the session file manager unless another was installed).
std::shared_ptr<Shower> current();
// Installs `shower` and returns the previous one.
std::shared_ptr<Shower> install(std::shared_ptr<Shower> shower);

class SessionShower final : public Shower {
public:
    Status show_item(std::string_view file_uri) override;
};

// Records every request; `fails` makes the next requests fail with that text.
class RecordingShower final : public Shower {
public:
    Status show_item(std::string_view file_uri) override;
    std::vector<std::string> shown() const;
    void fail_with(std::string text);

private:
    mutable std::mutex mutex_;
    std::vector<std::string> shown_;
    std::string fails_;
};

}  // namespace platform::file_manager
