// Standard-input turns and the background job body, with real processes.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "features/command/api/background_job.hpp"
#include "features/command/api/command.hpp"
#include "support/wait.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace native_command;

namespace {

CommandSpec shell(std::string script, std::size_t max_output = kMaxOutputBytes) {
    CommandSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", std::move(script)};
    spec.cwd = "/tmp";
    spec.env = {{"PATH", "/usr/bin:/bin"}};
    spec.timeout = 20s;
    spec.max_output_bytes = max_output;
    return spec;
}

// A running command fed through an input channel, on its own thread.
struct Session {
    Sender<InputRequest> tx;
    std::future<Outcome<CommandResult>> done;
    CancelFlag cancel = new_cancel_flag();

    explicit Session(const CommandSpec& spec) {
        auto [sender, receiver] = channel<InputRequest>(1);
        tx = std::move(sender);
        auto grant = CommandGrant::with_stdin_approval("job", spec, base::mono_now() + 60s, true);
        EXPECT_TRUE(grant);
        done = std::async(std::launch::async,
                          [grant = std::move(*grant), spec, cancel = cancel,
                           rx = std::move(receiver)]() mutable {
                              return execute_with_input(std::move(grant), "job", spec,
                                                        [cancel] { return cancel->load(); },
                                                        std::move(rx));
                          });
    }

    InputReply turn(std::string bytes, bool close, std::chrono::milliseconds deadline = 1s) {
        auto [reply_tx, reply_rx] = channel<InputReply>(1);
        InputRequest request{std::move(reply_tx), std::move(bytes), base::mono_now() + deadline,
                             new_cancel_flag(), close};
        EXPECT_TRUE(tx.try_send(std::move(request)));
        auto [state, reply] = reply_rx.recv_for(5s);
        EXPECT_EQ(state, RecvStatus::value);
        return reply.value_or(InputReply{0, false, "<no answer>"});
    }
};

}  // namespace

TEST(InputTurnsTest, TurnsAreWrittenInOrderAndCloseEndsInput) {
    char tmpl[] = "/tmp/tavlinor-turns-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    const fs::path marker = dir / "after";
    Session s(shell("cat; echo; echo after; touch " + marker.string() + "; sleep 30"));
    auto first = s.turn("hello ", false);
    EXPECT_EQ(first.message, "completed");
    EXPECT_EQ(first.written, 6u);
    EXPECT_FALSE(first.stdin_closed);

    auto close = s.turn("", true);
    EXPECT_EQ(close.message, "completed");
    EXPECT_EQ(close.written, 0u);
    EXPECT_TRUE(close.stdin_closed);

    auto late = s.turn("more", false);
    EXPECT_EQ(late.message, "stdin is closed");
    EXPECT_TRUE(late.stdin_closed);
    EXPECT_EQ(late.written, 0u);

    test_support::wait_until([&] { return fs::exists(marker); });
    fs::remove_all(dir);
    s.cancel->store(true);
    auto r = s.done.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, CommandStatus::Cancelled);
    EXPECT_EQ(r->stdout_bytes, "hello \nafter\n");
}

TEST(InputTurnsTest, UnreadInputStopsAtTheDeadlineWithThePartWritten) {
    Session s(shell("sleep 30"));
    std::string big(1 << 20, 'x');
    auto reply = s.turn(big, true, 300ms);
    EXPECT_EQ(reply.message, "stopped; do not automatically retry");
    EXPECT_FALSE(reply.stdin_closed);
    EXPECT_GT(reply.written, 0u) << "part of the data reached the pipe";
    EXPECT_LT(reply.written, big.size());
    s.cancel->store(true);
    ASSERT_TRUE(s.done.get());
}

TEST(InputTurnsTest, ChannelMustMatchTheGrant) {
    CommandSpec spec = shell("true");
    auto with = CommandGrant::with_stdin_approval("job", spec, base::mono_now() + 10s, true);
    EXPECT_EQ(execute_with_input(std::move(*with), "job", spec, [] { return false; }, std::nullopt)
                  .error()
                  .kind,
              CommandError::Kind::InvalidSpec);
    auto without = CommandGrant::from_user_approval("job", spec, base::mono_now() + 10s);
    auto [tx, rx] = channel<InputRequest>(1);
    EXPECT_EQ(execute_with_input(std::move(*without), "job", spec, [] { return false; }, std::move(rx))
                  .error()
                  .kind,
              CommandError::Kind::InvalidSpec);
}

namespace {

BackgroundJob job_for(const CommandSpec& spec, std::size_t cap = kMaxOutputBytes) {
    auto grant = CommandGrant::with_stdin_approval("job-7", spec, base::mono_now() + 60s, false);
    EXPECT_TRUE(grant) << grant.error().diagnostic();
    return BackgroundJob{std::move(*grant),
                         "job-7",
                         spec,
                         new_cancel_flag(),
                         [] { return false; },
                         std::make_shared<base::Poisonable<JobOutput>>(),
                         cap,
                         std::nullopt};
}

}  // namespace

TEST(BackgroundJobTest, ResultObjectMirrorsTheOutput) {
    auto job = job_for(shell("printf ok; printf '\\377' >&2"));
    auto output = job.output;
    auto r = run_background_job(std::move(job));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->dump(),
              R"({"exit_code":0,"output_truncated":false,"status":"Completed","stderr":"�","stdout":"ok"})");
    auto record = output->lock();
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)->stdout_bytes, "ok");
    EXPECT_EQ((*record)->stderr_bytes, "\xff");
}

TEST(BackgroundJobTest, FailuresBecomeTheJobsErrorText) {
    char tmpl[] = "/tmp/tavlinor-job-XXXXXX";
    fs::path dir = ::mkdtemp(tmpl);
    auto program = dir / "plain-file";
    std::ofstream(program) << "#!/bin/sh\n";
    fs::permissions(program, fs::perms::owner_read | fs::perms::owner_write);
    CommandSpec spec = shell("");
    spec.program = program;
    EXPECT_EQ(run_background_job(job_for(spec)).error(),
              "native background command: Io(\"Permission denied (os error 13)\")");
    fs::remove_all(dir);

    // A mirror cap below what the run keeps ends the run.
    EXPECT_EQ(run_background_job(job_for(shell("printf 12345"), 3)).error(),
              "native background command: InvalidSpec");

    auto poisoned = job_for(shell("printf 1"));
    try {
        auto guard = poisoned.output->lock();
        throw 1;
    } catch (int) {
    }
    EXPECT_EQ(run_background_job(std::move(poisoned)).error(),
              "native background command: Io(\"Output observer unavailable\")");
}
