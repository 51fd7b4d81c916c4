#pragma once
// The catalogue of files a run created, from which the user may later pick
// one to show in the file manager. A run that qualifies gets one when its
// pass starts, bound to the run id and the run's provider binding.

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace native_created_file_reveal {

inline constexpr std::string_view kBindingRequired = "Host reveal binding required";

class Catalog {
public:
    // Empty and not closed; "Host reveal binding required" when either text is empty.
    static Result<Catalog> create(std::string_view run_id, std::string_view binding);  // the Part's `new`

    const std::string& run_id() const { return run_id_; }
    const std::string& binding() const { return binding_; }
    bool closed() const { return closed_; }

private:
    Catalog() = default;
    std::string run_id_;
    std::string binding_;
    bool closed_ = false;
};

}  // namespace native_created_file_reveal
