#include "features/channels/api/ingress.hpp"

#include "base/files.hpp"
#include "base/json_record.hpp"
#include "features/providers/api/catalog.hpp"

namespace native_chat_channels {

std::map<std::string, Saved> load(const std::filesystem::path& root) {
    std::map<std::string, Saved> store;
    auto bytes = base::read_file(root / kStoreFile, 4u << 20, false);
    if (!bytes) return {};
    auto value = base::json::parse_lenient(*bytes);
    if (!value || !value->is_object()) return {};
    for (const auto& [kind, account] : value->items()) {
        if (!account.is_object()) return {};
        Saved saved;
        struct Field {
            const char* key;
            std::string Saved::*member;
            bool required;
        };
        static const Field fields[] = {
            {"token", &Saved::token, true},         {"appToken", &Saved::appToken, false},
            {"botId", &Saved::botId, true},         {"botName", &Saved::botName, true},
            {"userId", &Saved::userId, false},      {"userName", &Saved::userName, false},
            {"conversation", &Saved::conversation, false}, {"locale", &Saved::locale, false},
            {"extra", &Saved::extra, false},        {"hook", &Saved::hook, false},
            {"hookKey", &Saved::hookKey, false},    {"serviceUrl", &Saved::serviceUrl, false},
        };
        for (const auto& f : fields) {
            auto it = account.find(f.key);
            if (it == account.end()) {
                if (f.required) return {};
                continue;
            }
            if (!it->is_string()) return {};
            saved.*f.member = it->get<std::string>();
        }
        store.emplace(kind, std::move(saved));
    }
    return store;
}

nlohmann::json Ingress::label() const {
    std::string warning = kind + "-requested task from the paired account. The final answer is sent back to that "
                                 "conversation";
    if (kind == "twitch") warning += ", which is public Twitch chat";
    warning += ". Approval is only in this local app.";
    return nlohmann::json{{"channel", kind},
                          {"user", user},
                          {"conversation", conversation},
                          {"modelId", model},
                          {"warning", std::move(warning)}};
}

Status Ingress::verify(const types::StoragePaths& paths) const {
    const auto store = load(paths.root);
    auto account = store.find(kind);
    if (account == store.end()) return base::fail(kDisconnected);
    auto state = TRY(providers::catalog::build_model_state(paths));
    if (account->second.userId != user || account->second.conversation != conversation ||
        state.active_model_id != model)
        return base::fail(kPairingChanged);
    return base::ok();
}

}  // namespace native_chat_channels
