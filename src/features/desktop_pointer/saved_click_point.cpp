#include "features/desktop_pointer/api/saved_click_point.hpp"

#include <limits>
#include <optional>
#include <tuple>

namespace native_saved_click {

namespace {
constexpr const char* kBoundedWindow = "Only a bounded window fully inside the single primary display is supported";
constexpr const char* kStrictlyInside = "Choose a point strictly inside the current window, not its border";

const nlohmann::json& at(const nlohmann::json& v, const char* key) {
    static const nlohmann::json null_value;
    if (!v.is_object()) return null_value;
    auto it = v.find(key);
    return it == v.end() ? null_value : *it;
}

std::optional<std::uint64_t> unsigned_of(const nlohmann::json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

Result<std::uint32_t> coordinate(const nlohmann::json& choice, const char* key, const char* integer_text,
                                 const char* range_text) {
    const auto& v = at(choice, key);
    auto value = unsigned_of(v);
    if (!value) return base::fail(integer_text);
    if (*value > std::numeric_limits<std::uint32_t>::max()) return base::fail(range_text);
    return static_cast<std::uint32_t>(*value);
}
}  // namespace

Result<std::pair<std::uint32_t, std::uint32_t>> point(const nlohmann::json& review, const nlohmann::json& choice) {
    if (!choice.is_object()) return base::fail("Fresh local point required");
    if (choice.size() != 3 || at(choice, "kind") != "point") return base::fail("Exact point choice only");
    const std::uint32_t x = TRY(coordinate(choice, "x", "Integer x required", "x out of range"));
    const std::uint32_t y = TRY(coordinate(choice, "y", "Integer y required", "y out of range"));

    const auto& geometry = at(at(review, "identity"), "geometry");
    std::int64_t size[2];
    const char* size_keys[] = {"width", "height"};
    for (int i = 0; i < 2; ++i) {
        auto v = unsigned_of(at(geometry, size_keys[i]));
        if (!v) return base::fail("Current geometry missing");
        if (*v > std::numeric_limits<std::uint32_t>::max()) return base::fail("Geometry overflow");
        size[i] = static_cast<std::int64_t>(*v);
    }
    std::int64_t bounds[4];
    const char* bound_keys[] = {"windowLeft", "windowTop", "windowRight", "windowBottom"};
    for (int i = 0; i < 4; ++i) {
        const auto& v = at(geometry, bound_keys[i]);
        if (!v.is_number_integer()) return base::fail("Current bounds missing");
        if (v.is_number_unsigned() ? v.get<std::uint64_t>() > std::numeric_limits<std::int32_t>::max()
                                   : (v.get<std::int64_t>() < std::numeric_limits<std::int32_t>::min() ||
                                      v.get<std::int64_t>() > std::numeric_limits<std::int32_t>::max()))
            return base::fail("Bounds overflow");
        bounds[i] = v.get<std::int64_t>();
    }
    const auto [width, height] = std::pair{size[0], size[1]};
    const auto [left, top, right, bottom] = std::tuple{bounds[0], bounds[1], bounds[2], bounds[3]};
    if (width < 1 || width > 8192 || height < 1 || height > 8192 || width * height > 16'000'000 || left < 0 ||
        top < 0 || !(left < right && right <= width) || !(top < bottom && bottom <= height))
        return base::fail(kBoundedWindow);
    if (!(left < x && x < right - 1 && top < y && y < bottom - 1)) return base::fail(kStrictlyInside);
    return std::pair{x, y};
}

}  // namespace native_saved_click
