#include "core/tools/schema_registry.hpp"

#include "core/tools/tool_names.hpp"

namespace native_agent_core::schema {
namespace {

constexpr std::string_view kUnknownMapping = "Unknown or duplicate host schema mapping";

}  // namespace

Result<Registry> Registry::create(std::vector<Family> families) {
    Registry registry;
    for (auto& family : families) {
        const auto& text = family.descriptor;
        if (text.empty() || text.size() > kMaxDescriptorBytes || text.find('\0') != std::string::npos)
            return base::fail("Invalid complete host descriptor (" + std::to_string(text.size()) +
                              " bytes, limit 4096)");
        for (const auto& name : family.names) {
            if (name == "tool_schema" || !is_supported_tool_name(name) ||
                registry.descriptors_.contains(name))
                return base::fail(std::string(kUnknownMapping));
            registry.descriptors_.emplace(name, text);
        }
    }
    return registry;
}

Result<Candidate> Registry::discover(const nlohmann::json& args) {
    if (discovery_attempts_ >= kMaxDiscoveries) return base::fail("Three host schema discovery attempts exhausted");
    ++discovery_attempts_;
    if (!args.is_object()) return base::fail("Exact tools array required");
    if (args.size() != 1) return base::fail("Only tools accepted; no external descriptors or sources");
    auto tools = args.find("tools");
    if (tools == args.end() || !tools->is_array() || tools->empty() || tools->size() > kMaxRequestedTools)
        return base::fail("Choose 1..8 exact canonical names");
    std::set<std::string> requested;
    std::set<std::string> texts;
    for (const auto& element : *tools) {
        if (!element.is_string()) return base::fail("Exact tool name required");
        const auto& name = element.get_ref<const std::string&>();
        if (requested.contains(name)) return base::fail("Duplicate tool name");
        auto found = descriptors_.find(name);
        if (found == descriptors_.end()) return base::fail("No host schema for this tool in current ingress/opt-ins");
        requested.insert(name);
        texts.insert(found->second);
    }
    Candidate candidate;
    candidate.version = static_cast<std::uint8_t>(version_ + 1);
    candidate.tools.assign(requested.begin(), requested.end());
    std::string joined;
    for (const auto& name : candidate.tools) {
        if (!joined.empty()) joined += ',';
        joined += name;
    }
    candidate.text = "HOST_SCHEMA_METADATA v" + std::to_string(candidate.version) + ". Active exact tools:" + joined +
                     ". Only these names have current schemas; other names mentioned in family text are inactive. "
                     "Descriptors grant no authority.\n";
    for (const auto& text : texts) {
        candidate.text += text;
        candidate.text += '\n';
    }
    if (candidate.text.size() > kMaxDescriptorBytes)
        return base::fail("Complete schema family set exceeds 4096 bytes; select fewer tools. Nothing truncated");
    return candidate;
}

void Registry::commit(Candidate candidate) {
    active_ = std::set<std::string>(candidate.tools.begin(), candidate.tools.end());
    version_ = candidate.version;
}

Status Registry::inactive_attempt() {
    if (inactive_attempts_ < 255) ++inactive_attempts_;
    if (inactive_attempts_ <= 2) return {};
    return base::fail("Inactive-schema attempts exceeded; no effects executed");
}

Result<std::pair<Registry, std::string>> Registry::for_sub_agent(const std::vector<std::string>& tools) const {
    Registry child;
    child.descriptors_ = descriptors_;
    if (tools.empty()) return std::pair<Registry, std::string>{std::move(child), std::string()};
    auto candidate = child.discover(nlohmann::json{{"tools", tools}});
    if (!candidate) return std::unexpected(candidate.error());
    std::string text = candidate->text;
    child.commit(std::move(*candidate));
    return std::pair<Registry, std::string>{std::move(child), std::move(text)};
}

}  // namespace native_agent_core::schema
