// Every system call of an exchange, made to fail, and the run stopped by
// TERM and killed on entering it, each outcome checked.
//
// The calls come from one good exchange traced with strace, from the first
// one that touches the link up to the exit, so the table follows the code.
// strace's -e inject does the failing and the signalling, from outside.
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"

namespace {

// One system call of the good exchange.
struct Call {
    std::string name;
    int nth = 0;      // its rank among the calls of that name, from the start
    std::string line; // as strace showed it
};

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The calls from the run's own first (the look at the standard descriptors,
// then the signal set-up) to the exit, which is left out: there is nothing
// after it.
std::vector<Call> calls_of(const std::string &trace)
{
    std::vector<Call> calls;
    std::map<std::string, int> seen;
    bool begun = false;
    std::istringstream lines(trace);
    // (strace -f puts the process's number first.)
    const std::regex call_line("^(?:[0-9]+ +)?(([a-z0-9_]+)\\(.*)");
    std::smatch m;
    for (std::string traced; std::getline(lines, traced);) {
        if (!std::regex_match(traced, m, call_line))
            continue;
        const std::string line = m[1];
        const std::string name = m[2];
        const int nth = ++seen[name];
        begun = begun || name == "poll" || name.rfind("rt_sig", 0) == 0 || line.find("fifo") != std::string::npos;
        // gcov writing its counts at the exit of a coverage build: not the
        // client's calls (it never makes a folder).
        if (name == "exit_group" || name == "mkdir" || line.find(".gcda") != std::string::npos)
            break;
        // It cannot fail: the system has no error to give for it.
        if (name == "geteuid")
            continue;
        if (begun)
            calls.push_back({name, nth, line});
    }
    return calls;
}

// The failures the call could plausibly meet: one errno, and a second
// where the code takes another branch for it. No row makes a read or a
// write return short: strace can only skip a call and feign its result,
// which would lose the bytes rather than leave them for the next call.
// (The command is shorter than PIPE_BUF, so its write goes whole or not at
// all; a short answer read is the chatty launcher's case.)
std::vector<std::string> plausible_errnos(const Call &call)
{
    if (call.name == "write")
        return call.line.rfind("write(1,", 0) == 0 ? std::vector<std::string>{"ENOSPC", "EINTR"}
                                                   : std::vector<std::string>{"EPIPE", "EAGAIN", "EINTR"};
    static const std::map<std::string, std::vector<std::string>> by_name = {
        {"openat", {"EACCES"}},      {"mknodat", {"EACCES"}},          {"newfstatat", {"EACCES"}},
        {"unlinkat", {"EACCES"}},    {"flock", {"EAGAIN", "ENOLCK"}},  {"ppoll", {"ENOMEM", "EINTR"}},
        {"poll", {"ENOMEM"}},        {"fcntl", {"EINVAL"}},            {"rt_sigaction", {"EINVAL"}},
        {"rt_sigprocmask", {"EINVAL"}}, {"ioctl", {"ENOTTY"}},          {"read", {"EIO", "EAGAIN", "EINTR"}},
        {"fchown", {"EPERM"}},       {"fchmod", {"EPERM"}},
    };
    const auto it = by_name.find(call.name);
    return it == by_name.end() ? std::vector<std::string>{"EIO"} : it->second;
}

// The beginnings of the lines the client may print on standard error.
bool is_own_message(const std::string &line)
{
    for (const std::string *prefix : {&text::create_reply, &text::open_request, &text::write_request,
                                      &text::open_reply, &text::read_reply, &text::write_result})
        if (line.rfind(*prefix, 0) == 0)
            return true;
    return false;
}

std::string first_line(const std::string &text)
{
    return text.substr(0, text.find('\n'));
}

// The exchanges whose calls make the table: on a free link, after a run
// that was killed, whose reply FIFO the run takes over, as root for a
// launcher of another user, as whom the run makes its FIFO, and after a
// kill in a folder its callers may write but not read, where they lock
// their FIFOs instead of the folder.
struct Scenario {
    const char *name;
    bool after_a_kill;
    bool for_another_user;
    bool unlistable = false;
};

class Faults : public LinkTest, public ::testing::WithParamInterface<Scenario> {
protected:
    void SetUp() override
    {
        LinkTest::SetUp();
        Spawn how;
        if (GetParam().for_another_user) {
            if (geteuid() != 0)
                GTEST_SKIP() << "runs as root for a launcher of another user: needs root";
            how.prefix = as_user(nobody);
            ASSERT_NO_FATAL_FAILURE(give_fifo_folder(nobody, 0700));
        }
        if (GetParam().unlistable) {
            if (geteuid() != 0)
                GTEST_SKIP() << "runs its callers as another user: needs root";
            caller_.prefix = as_user(nobody);
            ASSERT_NO_FATAL_FAILURE(give_fifo_folder(0, 0733));
        }
        launcher_ = std::make_unique<LanceurDemo>(dir_, std::vector<std::string>{}, how);
        // Its callers, of another user, may write the request FIFO; the
        // launcher's marks stay, so that they take turns.
        if (GetParam().unlistable) {
            ASSERT_EQ(chmod(request_fifo().c_str(), 03666), 0) << strerror(errno);
        }
    }

    // One run of `ihm 42` under strace with these options; what strace
    // says of its end goes to the file `out`.
    Outcome traced_run(const std::vector<std::string> &options, const std::string &out)
    {
        // A killed run's FIFO; its mode tells it from any the run makes.
        if (GetParam().after_a_kill && mkfifo(reply_fifo().c_str(), leftover_mode) != 0)
            ADD_FAILURE() << "no leftover: " << strerror(errno);
        if (GetParam().after_a_kill && GetParam().unlistable && chown(reply_fifo().c_str(), nobody, nobody) != 0)
            ADD_FAILURE() << "no leftover of the caller's: " << strerror(errno);
        Spawn native;
        native.native = true;
        native.own_group = true; // a client that hangs goes with strace
        // -f: a keeper the run forks is traced too, and its calls fail or
        // are stopped as the run's do.
        std::vector<std::string> args = {"-f", "-q", "-o", out};
        args.insert(args.end(), options.begin(), options.end());
        if (GetParam().unlistable) // strace's own way: its trace holds nothing but the client's calls
            args.insert(args.end(), {"-u", "nobody"});
        args.insert(args.end(), {staged::client(), "42"});
        // In a coverage build each traced run writes its counts apart, to
        // be merged after: a failure injected into a call that, in this
        // run, came after the client's own would spoil only these.
        // (The prefix the suite's other runs write under, if any, is put back.)
        static int runs = 0;
        const char *apart = getenv("IHM_COVERAGE_RUNS");
        const char *given = getenv("GCOV_PREFIX");
        const std::string suite_prefix = given != nullptr ? given : "";
        if (apart != nullptr)
            setenv("GCOV_PREFIX", (std::string(apart) + "/" + std::to_string(getpid()) + "." + std::to_string(++runs)).c_str(), 1);
        Outcome o = Process(dir_, IHM_STRACE, args, native).finish(ms(10000));
        if (given != nullptr)
            setenv("GCOV_PREFIX", suite_prefix.c_str(), 1);
        else
            unsetenv("GCOV_PREFIX");
        launcher_->read_available();
        return o;
    }

    // Waits for the run's reply FIFO to go, a keeper's included; a killed
    // run's FIFO that it did not get to take over may stay.
    bool reply_fifo_gone(int timeout_ms) const
    {
        return wait_until(timeout_ms, [this] {
            struct stat st {};
            return lstat(reply_fifo().c_str(), &st) != 0 ||
                   (GetParam().after_a_kill && (st.st_mode & 07777) == leftover_mode);
        });
    }

    // What is wrong with the outcome of a run injected with `how`, or "".
    std::string judge(const std::string &how, const Outcome &o, const std::string &end)
    {
        std::smatch m;
        const std::string killed_by =
            std::regex_search(end, m, std::regex("\\+\\+\\+ killed by (SIG[A-Z]+)")) ? m[1].str() : "";
        // The answer came: printed, or only in the status when the line could
        // not be written, as the run then says.
        const bool answered = o.out == "42\n" || o.err.rfind(text::write_result, 0) == 0;
        if (o.timed_out)
            return "hung";
        if (how == "TERM" && killed_by != "SIGTERM")
            return "did not die of TERM: " + (killed_by.empty() ? "status " + std::to_string(o.status) : killed_by);
        if (how == "KILL" && killed_by != "SIGKILL")
            return "not killed";
        if (how != "TERM" && how != "KILL" && !killed_by.empty())
            return "crashed: " + killed_by;
        if (killed_by.empty() && answered != (o.status == 42))
            return answered ? "answer with status " + std::to_string(o.status) : "failure reported as success";
        if (killed_by.empty() && !answered && (o.status != 1 && o.status != 255))
            return "status " + std::to_string(o.status);
        if (killed_by.empty() && !answered && o.err.empty())
            return "failed without a word";
        std::istringstream err(o.err);
        for (std::string line; std::getline(err, line);)
            if (!is_own_message(line))
                return "not its message: " + line;
        // A run that ends without its answer removes its FIFO, or leaves it
        // to a keeper until the launcher's answer; a kill leaves it to the
        // next run, and so may a removal that failed after a success.
        if (how != "KILL" && !(answered && killed_by.empty()) && !reply_fifo_gone(ms(5000)))
            return "reply FIFO left";
        const Outcome next = run_client_until_not_busy(dir_, {"43"}, ms(5000), caller_);
        if (next.out != "43\n")
            return "next run: " + (next.out.empty() ? first_line(next.err) : first_line(next.out));
        struct stat st {};
        if (lstat(reply_fifo().c_str(), &st) == 0)
            return "next run left its reply FIFO";
        return "";
    }

    static constexpr mode_t leftover_mode = 0600;
    std::unique_ptr<LanceurDemo> launcher_;
    Spawn caller_; // how the callers run
};

TEST_P(Faults, EveryCallFailsOrIsStoppedAndEveryOutcomeIsSound)
{
    const std::string trace = dir_ + "/good.trace";
    const Outcome good = traced_run({}, trace);
    ASSERT_EQ(good.out, "42\n") << good.err;
    const std::vector<Call> calls = calls_of(read_file(trace));
    ASSERT_GT(calls.size(), 10U) << read_file(trace);

    int cases = 0;
    int passed = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const Call &call = calls[i];
        const std::string when = ":when=" + std::to_string(call.nth);
        std::vector<std::string> hows = plausible_errnos(call);
        hows.insert(hows.end(), {"TERM", "KILL"});
        for (const std::string &how : hows) {
            const std::string action = how == "TERM" || how == "KILL" ? "signal=" + how : "error=" + how;
            const std::string end = dir_ + "/case.end";
            const Outcome o = traced_run({"-e", "trace=" + call.name, "-e", "inject=" + call.name + ":" + action + when},
                                         end);
            const std::string wrong = judge(how, o, read_file(end));
            ++cases;
            passed += wrong.empty() ? 1 : 0;
            const std::string shown = !o.out.empty() ? "out " + first_line(o.out) : !o.err.empty() ? first_line(o.err) : "";
            std::printf("[  fault   ] %2zu %-44.44s %-11s -> %-48.48s %s\n", i + 1, call.line.c_str(), how.c_str(),
                        shown.c_str(), wrong.empty() ? "ok" : ("UNSOUND: " + wrong).c_str());
            EXPECT_EQ(wrong, "") << call.line << " with " << how;
        }
    }
    std::printf("[  faults  ] %s: %zu calls, %d cases, %d passed, %d failed\n", GetParam().name, calls.size(), cases,
                passed, cases - passed);
    EXPECT_EQ(launcher_->stop().status, 0);
}

INSTANTIATE_TEST_SUITE_P(, Faults,
    ::testing::Values(Scenario{"free_link", false, false}, Scenario{"after_a_kill", true, false},
                      Scenario{"for_another_user", false, true},
                      Scenario{"unlistable_after_a_kill", true, false, true}),
    CaseName());

} // namespace

namespace {

using NoDevNull = LinkTest;

// A standard descriptor left closed, and no /dev/null to put in its place:
// the run has nowhere to say anything, and ends before it makes anything.
TEST_F(NoDevNull, AClosedStandardDescriptorEndsTheRunSilently)
{
    Spawn how;
    how.native = true; // strace runs the client, natively
    how.closed = {0};
    how.prefix = {IHM_STRACE, "-f", "-qq", "-o", "/dev/null", "-P", "/dev/null", "-e", "trace=openat", "-e",
                  "inject=openat:error=EMFILE"};
    const Outcome o = run_client(dir_, {"42"}, how);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.status, 255);
    expect_no_reply_fifo();
}

} // namespace

namespace {

// The stand-in's own failures: its usage, and the system calls it checks
// made to fail by strace. Not written: fstat of the caller's FIFO and
// unlink at the stop, which share their call names with calls the stand-in
// makes on other paths (the dynamic loader's, the reply path's), so strace
// cannot single them out; and a stop sent to the stand-in under strace
// would reach the tracer, not it.
struct StandInCase {
    const char *name;
    std::vector<std::string> inject; // strace's options, none to run it bare
    std::vector<std::string> args;   // before the two FIFO paths, or instead of them
    bool with_fifos;
    int status;
    std::string err_says;
    bool file_at_request = false; // a regular file where the request FIFO goes
    int stop = 0;                 // sent while a caller is mid-request, instead of ending its request
};

class LanceurDemoFailures : public LinkTest, public ::testing::WithParamInterface<StandInCase> {};

TEST_P(LanceurDemoFailures, AreSaidAndEndIt)
{
    const StandInCase &c = GetParam();
    ASSERT_EQ(unlink(request_fifo().c_str()), 0);
    if (c.file_at_request) {
        std::ofstream file(request_fifo());
        file << "1234";
    }
    std::vector<std::string> args = c.args;
    if (c.with_fifos)
        args.insert(args.end(), {"fifo/ihm_lanceur.fifo", "fifo/lanceur_ihm.fifo"});
    Spawn how;
    how.own_group = true; // a stand-in that hangs goes with its tracer
    if (!c.inject.empty()) {
        how.prefix = {IHM_STRACE, "-f", "-qq", "-o", "/dev/null"};
        for (const std::string &word : c.inject) // strace names a descriptor's file by its whole path
            how.prefix.push_back(word == "REQUEST" ? dir_ + "/fifo/ihm_lanceur.fifo" : word);
    }
    Process stand_in(dir_, staged::lanceur_demo(), args, how);
    // A request for the case of a failing read, as a caller would write it;
    // or begun and left open while the stop comes.
    int fd = -1;
    if (stand_in.wait_for_output("attente sur", ms(2000))) {
        fd = open(request_fifo().c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(write(fd, "7", 1), 1);
        if (c.stop == 0)
            close(fd);
    }
    if (c.stop != 0) {
        ASSERT_GE(fd, 0) << stand_in.errors();
        // Once it has taken the byte, it waits for the rest.
        EXPECT_TRUE(wait_until(ms(10000), [fd] {
            int unread = -1;
            return ioctl(fd, FIONREAD, &unread) == 0 && unread == 0;
        }));
        stand_in.signal(c.stop);
    }
    const Outcome o = stand_in.finish(ms(10000));
    if (c.stop != 0) {
        close(fd);
        EXPECT_NE(o.out.find("lanceur_demo: arrêt\n"), std::string::npos) << o.out;
    }
    if (c.file_at_request) {
        struct stat st {};
        EXPECT_EQ(lstat(request_fifo().c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << "the file at the request path was not left as it was";
    }
    EXPECT_FALSE(o.timed_out);
    EXPECT_EQ(o.status, c.status) << o.out << o.err;
    EXPECT_NE(o.err.find(c.err_says), std::string::npos) << o.err;
    EXPECT_EQ(o.out.find("requête ("), std::string::npos) << "carried out: " << o.out;
}

INSTANTIATE_TEST_SUITE_P(, LanceurDemoFailures,
    ::testing::Values(
        StandInCase{"unknown_option", {}, {"-x"}, true, 2, "invalid option -- 'x'\nusage: lanceur_demo"},
        StandInCase{"one_fifo_path", {}, {"fifo/ihm_lanceur.fifo"}, false, 2, "usage: lanceur_demo"},
        StandInCase{"request_fifo_not_made", {"-e", "trace=mknodat", "-e", "inject=mknodat:error=EACCES"}, {}, true,
                    1, "fifo/ihm_lanceur.fifo: Permission denied\n"},
        StandInCase{"request_not_read", {"-P", "REQUEST", "-e", "trace=read", "-e", "inject=read:error=EIO"},
                    {}, true, 1, "fifo/ihm_lanceur.fifo: Input/output error\n"},
        StandInCase{"no_watch_of_the_folder", {"-e", "trace=inotify_init1", "-e", "inject=inotify_init1:error=EMFILE"},
                    {}, true, 1, "lanceur_demo: surveillance des FIFO: Too many open files\n"},
        StandInCase{"request_path_not_a_fifo", {}, {}, true, 1, "fifo/ihm_lanceur.fifo: n'est pas une FIFO\n", true},
        StandInCase{"INT_while_a_caller_is_mid_request", {}, {}, true, 0, "", false, SIGINT},
        StandInCase{"TERM_while_a_caller_is_mid_request", {}, {}, true, 0, "", false, SIGTERM}),
    CaseName());

} // namespace
