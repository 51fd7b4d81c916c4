#pragma once
// A run under a manual clock, and reviews started on their own thread the way
// tool threads block on them: the fixture of the run record's tests and of the
// review families' tests in their features.

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/uuid.hpp"
#include "core/run/run_record.hpp"

namespace run_test {

using namespace std::chrono_literals;
using native_agent_core::Json;
using native_agent_core::NativeRun;
using native_agent_core::RunKind;

struct RunFixture : ::testing::Test {
    base::ScopedManualClock manual;
    std::shared_ptr<NativeRun> run = std::make_shared<NativeRun>(base::uuid_v4(), RunKind::main);
    std::shared_ptr<NativeRun> worker = std::make_shared<NativeRun>(base::uuid_v4(), RunKind::worker);

    base::MonoTime in(std::chrono::nanoseconds d) const { return base::mono_now() + d; }

    // Runs `review` on its own thread and returns once it waits for a decision.
    template <class F>
    auto start(F review) {
        const auto before = manual->waiters();
        auto future = std::async(std::launch::async, std::move(review));
        manual->wait_for_waiters(before + 1);
        return future;
    }

    static std::string pending_id(NativeRun& r) {
        auto guard = r.pending.lock();
        if (!guard || !guard->get()) return "";
        return guard->get()->action_id;
    }
    static Json pending_approval(NativeRun& r) {
        auto guard = r.pending.lock();
        if (!guard || !guard->get()) return nullptr;
        return guard->get()->approval;
    }
    static bool has_pending(NativeRun& r) { return !pending_id(r).empty(); }

    // Stores a plain pending decision of `tool` as a review would.
    static std::string post(NativeRun& r, std::string tool, Json args, base::MonoTime deadline) {
        auto guard = r.pending.lock();
        std::string id = base::uuid_v4();
        guard->get() = native_agent_core::Pending{
            id, deadline, Json{{"actionId", id}, {"tool", tool}, {"args", args}, {"expiresAt", "x"}},
            native_agent_core::Decision::none};
        return id;
    }

    // The reviewed window as a desktop review's payload carries it.
    static Json geometry(int left, int top, int right, int bottom, int width = 1000, int height = 800) {
        return Json{{"width", width},        {"height", height},     {"windowLeft", left},
                    {"windowTop", top},      {"windowRight", right}, {"windowBottom", bottom}};
    }
    // A click review's payload on the window (100,100)-(300,300), with `extra` members.
    static Json click_payload(Json extra = Json::object()) {
        Json payload{{"action", "click"}, {"identity", {{"geometry", geometry(100, 100, 300, 300)}}}};
        payload.update(extra);
        return payload;
    }

    // Marks a Poisonable broken the way a failing holder does.
    template <class P>
    static void poison(P& lockable) {
        try {
            auto guard = lockable.lock();
            throw 1;
        } catch (int) {
        }
    }
};

}  // namespace run_test
