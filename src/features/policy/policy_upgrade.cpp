#include "features/policy/policy_upgrade.hpp"

#include <chrono>
#include <filesystem>

#include "features/policy/global_policy.hpp"
#include "features/policy/policy_upgrade_store.hpp"
#include "features/workspace_files/api/file_text.hpp"

namespace native_policy_upgrade {

namespace store = native_policy_upgrade_store;

namespace {

std::unexpected<std::string> fail(std::string_view message) { return base::fail(std::string(message)); }

std::string backup_name(std::string_view content_hash) { return std::string(content_hash) + ".b"; }
std::string receipt_name(std::string_view content_hash) { return std::string(content_hash) + ".c"; }

std::string source_path(const std::string& root) {
    return (std::filesystem::path(root) / "zuvodoze/zuvodoze.json").string();
}

}  // namespace

std::string hash(std::string_view bytes) { return file_text::sha256_hex(bytes); }

std::string backup_path(const std::string& root, std::string_view content_hash) {
    return (std::filesystem::path(root) / store::kFolder / backup_name(content_hash)).string();
}
std::string receipt_path(const std::string& root, std::string_view content_hash) {
    return (std::filesystem::path(root) / store::kFolder / receipt_name(content_hash)).string();
}

Status check(const std::shared_ptr<std::atomic<bool>>& cancel, base::MonoTime deadline) {
    return store::check(store::Guard{cancel, deadline});
}

Result<std::optional<Validated>> validated(const std::string& root, std::string_view config) {
    const std::string content_hash = hash(config);
    auto record = TRY(store::read(root, receipt_name(content_hash), 4'096));
    if (!record) return std::optional<Validated>{};
    auto parsed = base::json::parse_strict(*record);
    if (!parsed || !parsed->is_object()) return fail("Invalid policy transition receipt");
    auto receipt = base::json::from_value<Receipt>(*parsed);
    if (!receipt) return fail("Invalid policy transition receipt");
    if (receipt->version != 1 || receipt->adapter != kAdapter || receipt->source_hash != content_hash)
        return fail("Unsupported or changed policy transition receipt");
    auto source = TRY(store::platform::source(root));
    if (source.bytes != config || source.identity != receipt->source_identity)
        return fail("Policy source identity/bytes changed");
    auto backup = TRY(store::read(root, backup_name(content_hash), 65'536));
    if (!backup || *backup != config) return fail("Original backup missing or changed");
    auto projection = TRY(native_global_policy::upgrade_projection(config));
    if (hash(projection.bytes) != receipt->projection_hash) return fail("Policy projection fingerprint mismatch");
    return std::optional<Validated>(Validated{std::move(projection.bytes), std::move(*record)});
}

Status verify_bound(const std::string& root, const std::optional<std::string>& config,
                    const std::optional<std::string>& bound_receipt) {
    if (bound_receipt) {
        if (!config) return fail("Upgraded source absent");
        auto valid = TRY(validated(root, *config));
        if (!valid) return fail("Transition receipt absent");
        if (valid->receipt != *bound_receipt) return fail("Transition receipt changed; start a new run");
        return base::ok();
    }
    if (config && native_global_policy::upgrade_projection(*config))
        return fail("Compatibility proof missing from upgraded grant");
    return base::ok();
}

Result<Prepared> Prepared::create(const std::string& root) {
    if (native_global_policy::override_set()) return fail(kOverrideRefused);
    auto source = TRY(store::platform::source(root));
    auto projection = TRY(native_global_policy::upgrade_projection(source.bytes));
    const std::string content_hash = hash(source.bytes);
    auto backup = TRY(store::read(root, backup_name(content_hash), 65'536));
    auto receipt = TRY(store::read(root, receipt_name(content_hash), 4'096));
    if (backup || receipt) return fail(kArtifactExists);
    Prepared p;
    p.root_ = root;
    p.source_ = std::move(source.bytes);
    p.identity_ = std::move(source.identity);
    p.projection_ = std::move(projection.bytes);
    p.allowed_ = std::move(projection.allowed);
    p.deadline_ = base::mono_now() + std::chrono::seconds(300);
    return p;
}

nlohmann::json Prepared::summary() const {
    const std::string content_hash = hash(source_);
    return nlohmann::json{
        {"sourcePath", source_path(root_)},
        {"sourceSha256", content_hash},
        {"sourceIdentity", identity_},
        {"sourceBytes", source_.size()},
        {"snapshotPath", backup_path(root_, content_hash)},
        {"receiptPath", receipt_path(root_, content_hash)},
        {"adapter", std::string(kAdapter)},
        {"changedPointer", "/hooks/internal/enabled"},
        {"oldValue", false},
        {"nativeInternalHooksEnabled", false},
        {"allowedGenericToolNames", allowed_},
        {"requiresNewRun", true},
        {"warning", std::string(kWarning)},
    };
}

Result<nlohmann::json> Prepared::execute(std::shared_ptr<std::atomic<bool>> cancel) && {
    const std::string content_hash = hash(source_);
    const std::string backup = backup_path(root_, content_hash);
    const std::string receipt_file = receipt_path(root_, content_hash);
    const store::Guard guard{cancel, deadline_};

    auto steps = [&]() -> Status {
        TRY(check(cancel, deadline_));
        auto fresh = TRY(store::platform::source(root_));
        if (fresh.bytes != source_ || fresh.identity != identity_) return fail("Original policy changed; transition refused");
        auto projection = TRY(native_global_policy::upgrade_projection(fresh.bytes));
        if (projection.bytes != projection_) return fail("Policy projection changed");
        TRY(store::write_new(root_, backup_name(content_hash), source_, guard));
        TRY(check(cancel, deadline_));
        auto again = TRY(store::platform::source(root_));
        if (again.bytes != source_ || again.identity != identity_)
            return fail("Original changed after backup; no receipt published");
        Receipt receipt{1, content_hash, identity_, hash(projection_), std::string(kAdapter)};
        const std::string record = base::json::to_compact(receipt);
        if (record.empty()) return fail("Receipt encoding failed");
        TRY(store::write_new(root_, receipt_name(content_hash), record, guard));
        TRY(check(cancel, deadline_));
        auto valid = TRY(validated(root_, source_));
        if (!valid) return fail("Receipt verification failed");
        return base::ok();
    };
    if (auto done = steps(); !done) {
        return base::fail(done.error() + "; transition may be partially stored. Inspect private backup " + backup +
                          " and receipt " + receipt_file + ". Original config was not overwritten; no automatic retry.");
    }
    return nlohmann::json{{"transitionStored", true},
                          {"originalUnchanged", true},
                          {"requiresNewRun", true},
                          {"snapshotPath", backup},
                          {"receiptPath", receipt_file}};
}

}  // namespace native_policy_upgrade
