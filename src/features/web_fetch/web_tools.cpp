#include "features/web_fetch/web_tools.hpp"

#include <array>

#include "features/web_fetch/web_search.hpp"

namespace web_tools {

namespace {

namespace wf = native_agent_web_fetch;

class FetchCall final : public PreparedCall {
public:
    explicit FetchCall(wf::PreparedFetch fetch) : fetch_(std::move(fetch)) {}
    nlohmann::json summary() const override { return fetch_.approval_summary(); }
    Result<nlohmann::json> execute(const wf::CancelFlag& cancel, wf::Deadline deadline) const override {
        return fetch_.execute_kind(cancel, deadline, wf::FetchKind::Page);
    }

private:
    wf::PreparedFetch fetch_;
};

class SearchCall final : public PreparedCall {
public:
    explicit SearchCall(native_web_search::Prepared search) : search_(std::move(search)) {}
    nlohmann::json summary() const override { return search_.summary(); }
    Result<nlohmann::json> execute(const wf::CancelFlag& cancel, wf::Deadline deadline) const override {
        return search_.execute(cancel, deadline);
    }

private:
    native_web_search::Prepared search_;
};

Result<std::shared_ptr<const PreparedCall>> prepare_fetch(const nlohmann::json& args) {
    auto fetch = wf::PreparedFetch::prepare(args);
    if (!fetch) return base::fail(fetch.error());
    return std::make_shared<const FetchCall>(std::move(*fetch));
}

Result<std::shared_ptr<const PreparedCall>> prepare_search(const nlohmann::json& args) {
    auto search = native_web_search::Prepared::prepare(args);
    if (!search) return base::fail(search.error());
    return std::make_shared<const SearchCall>(std::move(*search));
}

constexpr std::array<ToolEntry, 2> kEntries = {{
    {"web_fetch", prepare_fetch},
    {"web_search", prepare_search},
}};

}  // namespace

std::span<const ToolEntry> entries() { return kEntries; }

const ToolEntry* find(std::string_view name) {
    for (const auto& e : kEntries)
        if (e.name == name) return &e;
    return nullptr;
}

}  // namespace web_tools
