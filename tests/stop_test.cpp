// Callers ended by a signal, or killed, around launchers of every kind the
// link allows: no other caller gets their answer, and the link never stops.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"
#include "by_hand.h"

namespace {

using clock = std::chrono::steady_clock;

long elapsed_ms(clock::time_point since)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - since).count());
}

const char *signal_name(int sig)
{
    return sigabbrev_np(sig);
}

// Names each case of a table of signals after its signal.
std::string signal_case_name(const ::testing::TestParamInfo<int> &p)
{
    return signal_name(p.param);
}

// Every signal but KILL that is sent to end a run.
const int ending_signals[] = {SIGHUP,  SIGINT,    SIGQUIT, SIGTERM, SIGALRM, SIGUSR1,
                              SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ};

// QUIT, XCPU and XFSZ dump core by default: not in the test's folders.
void no_core_files()
{
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_CORE, &lim), 0);
    lim.rlim_cur = 0;
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &lim), 0);
}

#ifdef IHM_STRACE
// Attaches strace to a running process with `options`, once it says so. Not
// its parent, the tracer holds none of its descriptors, and a signal sent to
// the process reaches the process itself.
std::unique_ptr<Process> attach_strace(const std::string &dir, pid_t pid, std::vector<std::string> options)
{
    Spawn native;
    native.native = true;
    options.insert(options.begin(), {"-f", "-p", std::to_string(pid)});
    auto tracer = std::make_unique<Process>(dir, IHM_STRACE, options, native);
    EXPECT_TRUE(wait_until(ms(10000), [&] {
        tracer->read_available();
        return tracer->errors().find("attached") != std::string::npos;
    })) << tracer->errors();
    return tracer;
}
#endif

// ---- a caller stopped while the launcher works on its command ----------------

struct StopCase {
    std::string request_mode;
    std::string reply_mode;
    int sig;
    bool next_later; // the next caller comes once the command is done
};

std::string stop_case_name(const ::testing::TestParamInfo<StopCase> &p)
{
    std::string name = p.param.request_mode + "_" + p.param.reply_mode + "_" + signal_name(p.param.sig) +
                       (p.param.next_later ? "_next_later" : "_next_at_once");
    for (char &c : name)
        if (c == '-')
            c = '_';
    return name;
}

class StoppedDuringTheWork : public LinkTest, public ::testing::WithParamInterface<StopCase> {
protected:
    static constexpr int work_ms = 1000;

    // A launcher that holds the request FIFO open cannot tell a killed
    // caller's late answer from the next caller's: the one case that only
    // the launcher can mend.
    bool documented_exception() const
    {
        return GetParam().request_mode == "held-open" && GetParam().sig == SIGKILL;
    }
};

TEST_P(StoppedDuringTheWork, NextCallersGetTheirOwnAnswers)
{
    KindLauncher launcher(dir_, GetParam().request_mode, GetParam().reply_mode, work_ms);
    const Outcome o = end_client_at(dir_, "111", text::request_closed, GetParam().sig, [&] {
        EXPECT_TRUE(launcher.wait_for_output("requête: 111\n", ms(10000)));
    });
    EXPECT_EQ(o.signal, GetParam().sig) << "status " << o.status << ", " << o.err;
    EXPECT_EQ(o.err, "");
    if (GetParam().next_later)
        std::this_thread::sleep_for(std::chrono::milliseconds(work_ms + 500));

    const auto started = clock::now();
    const Outcome second = run_client_until_not_busy(dir_, {"222"}, ms(10000));
    const long second_ms = elapsed_ms(started);
    const Outcome third = run_client_until_not_busy(dir_, {"333"}, ms(10000));
    EXPECT_FALSE(second.timed_out || third.timed_out) << launcher.log();

    if (documented_exception()) {
        // Each may get its predecessor's answer; a pause ends the shift.
        EXPECT_TRUE(second.out == "222\n" || second.out == "111\n") << second.out;
        EXPECT_TRUE(third.out == "333\n" || third.out == "222\n") << third.out;
        std::this_thread::sleep_for(std::chrono::milliseconds(work_ms + 500));
    } else {
        EXPECT_EQ(second.out, "222\n") << second.err << launcher.log();
        EXPECT_EQ(second.status, 222);
        EXPECT_EQ(third.out, "333\n") << third.err << launcher.log();
        EXPECT_EQ(third.status, 333 & 0xff);
        // The rest of the stopped command, then its own, and some room.
        EXPECT_LE(second_ms, 2 * work_ms + ms(2000)) << launcher.log();
    }

    const Outcome last = run_client_until_not_busy(dir_, {"444"}, ms(10000));
    EXPECT_EQ(last.out, "444\n") << last.err << launcher.log();
    expect_no_reply_fifo();
}

std::vector<StopCase> stop_cases()
{
    std::vector<StopCase> cases;
    for (const char *request_mode : {"per-request", "held-open"})
        for (const char *reply_mode : {"blocking", "retrying"})
            for (const int sig : {SIGTERM, SIGINT, SIGKILL})
                for (const bool later : {false, true})
                    cases.push_back({request_mode, reply_mode, sig, later});
    // liblanceur's launcher, which holds its request FIFO open and yet
    // gives no caller another's answer; and in a poll loop.
    for (const char *reply_mode : {"library", "nonblocking"})
        for (const int sig : {SIGTERM, SIGINT, SIGKILL})
            for (const bool later : {false, true})
                cases.push_back({"library", reply_mode, sig, later});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(, StoppedDuringTheWork, ::testing::ValuesIn(stop_cases()), stop_case_name);

// ---- every other ending signal ----------------------------------------------

class EndedDuringTheWork : public LinkTest, public ::testing::WithParamInterface<int> {};

// Against the launcher that shows the fault, which holds its request FIFO
// open and retries its reply: had the run died as of a KILL, its late
// answer would reach the next caller. Each ending signal is a stop as TERM
// is: the run dies of it, its keeper takes the answer and its FIFO goes.
TEST_P(EndedDuringTheWork, DiesOfItAndItsKeeperTakesTheAnswer)
{
    no_core_files();
    KindLauncher launcher(dir_, "held-open", "retrying", 800);
    const Outcome o = end_client_at(dir_, "111", text::request_closed, GetParam(), [&] {
        EXPECT_TRUE(launcher.wait_for_output("requête: 111\n", ms(10000)));
    });
    EXPECT_EQ(o.signal, GetParam()) << "status " << o.status << ", " << o.err;
    EXPECT_TRUE(launcher.wait_for_output("réponse: 111\n", ms(10000))) << launcher.log();
    EXPECT_TRUE(wait_for_no_reply_fifo(ms(5000))) << "left after the owed answer";
    const Outcome next = run_client_until_not_busy(dir_, {"222"}, ms(10000));
    EXPECT_EQ(next.out, "222\n") << next.err << launcher.log();
    expect_no_reply_fifo();
}

INSTANTIATE_TEST_SUITE_P(, EndedDuringTheWork,
    ::testing::Values(SIGHUP, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ),
    signal_case_name);

using SignalWithTheAnswer = LinkTest;

// TERM comes while the answer is already there, both ready at the one
// wait (its entry held back by strace): the run takes its own answer first
// and dies of the signal after, with no keeper to hand it to.
TEST_F(SignalWithTheAnswer, TheAnswerIsTakenFirst)
{
#ifndef IHM_STRACE
    GTEST_SKIP() << "needs strace";
#else
    if (emulated())
        GTEST_SKIP() << "strace would see qemu-user's calls, not the client's";
    if (ms(1) != 1)
        GTEST_SKIP() << "the hold is timed for this machine, not a board's guest";
    LanceurDemo launcher(dir_);
    Spawn held;
    held.native = true;
    // (The board's C library calls ppoll_time64, which this machine has not.)
    held.prefix = {IHM_STRACE, "-qq", "-o", "/dev/null", "-e", "trace=ppoll,?ppoll_time64", "-e",
                   "inject=ppoll,?ppoll_time64:delay_enter=700000:when=2+"};
    Client client(dir_, {"7", "/v"}, held);
    EXPECT_TRUE(launcher.wait_for_output("=> réponse: 7", ms(10000))) << launcher.output();
    // The run is strace's child: the process whose parent is the tracer.
    pid_t run = 0;
    DIR *proc = opendir("/proc");
    ASSERT_NE(proc, nullptr) << strerror(errno);
    while (const dirent *entry = readdir(proc)) {
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        std::getline(stat, line);
        const std::size_t paren = line.rfind(')');
        int parent = 0;
        if (paren != std::string::npos && std::sscanf(line.c_str() + paren + 1, " %*c %d", &parent) == 1 &&
            parent == client.pid())
            run = static_cast<pid_t>(std::atoi(entry->d_name));
    }
    closedir(proc);
    ASSERT_GT(run, 0);
    ASSERT_EQ(kill(run, SIGTERM), 0);
    const Outcome o = client.finish(ms(10000));
    EXPECT_EQ(o.signal, SIGTERM) << o.status << o.err; // strace ends as its tracee did
    EXPECT_NE(o.out.find(text::read + "7\n"), std::string::npos) << o.out << o.err;
    EXPECT_TRUE(wait_for_no_reply_fifo(ms(5000)));
    EXPECT_EQ(run_client_until_not_busy(dir_, {"8"}, ms(10000)).out, "8\n");
#endif
}

// ---- a launcher that writes on after the answer line --------------------------

struct WritesOnCase {
    const char *name;
    bool stopped; // the caller is stopped, and its keeper takes the answer
    int runs;
};

class LauncherWritesOn : public LinkTest, public ::testing::WithParamInterface<WritesOnCase> {};

// Every write moves the FIFO's change time, so only device and inode tell
// the run's own FIFO while it holds it: the run, or its keeper, removes it.
TEST_P(LauncherWritesOn, TheRunOrItsKeeperStillRemovesItsFifo)
{
    KindLauncher launcher(dir_, "per-request", "chatty", GetParam().stopped ? 50 : 0);
    int left = 0;
    for (int i = 1; i <= GetParam().runs; ++i) {
        const std::string cmd = std::to_string(i);
        if (GetParam().stopped) {
            EXPECT_EQ(end_client_at(dir_, cmd, text::request_closed, SIGTERM).signal, SIGTERM);
            ASSERT_TRUE(launcher.wait_for_output("réponse: " + cmd + "\n", ms(10000))) << launcher.log();
        } else {
            const Outcome o = run_client(dir_, {cmd});
            ASSERT_EQ(o.out, cmd + "\n") << o.err;
        }
        if (!wait_for_no_reply_fifo(ms(2000))) {
            ++left;
            unlink(reply_fifo().c_str()); // each run on a free link
        }
        launcher.read_available();
    }
    EXPECT_EQ(left, 0) << "of " << GetParam().runs << " runs left their FIFO";
}

INSTANTIATE_TEST_SUITE_P(, LauncherWritesOn,
    ::testing::Values(WritesOnCase{"runs", false, 100}, WritesOnCase{"keepers", true, 30}), CaseName());

// ---- the keeper of an owed answer ------------------------------------------

using Keeper = LinkTest;

// A launcher that reads the command and never answers: the stopped caller
// ends at once, its keeper holds the link busy for its 3 s, then lets go.
TEST_F(Keeper, HoldsTheLinkUntilItsWaitIsOverThenLetsGo)
{
    const Outcome stopped = end_client_at(dir_, "cmd", text::reply_open, SIGTERM, [this] {
        EXPECT_EQ(by_hand::read_request(request_fifo().c_str(), ms(10000)), "cmd");
    });
    const auto stopped_at = clock::now();
    EXPECT_EQ(stopped.signal, SIGTERM);
    // It ended at once: the keeper keeps neither its caller nor its
    // outputs, so it is still there once they are closed.
    EXPECT_EQ(fifo_dir(), (std::vector<std::string>{"ihm_lanceur.fifo", "lanceur_ihm.fifo"}))
        << "the caller waited for its keeper";
    const Outcome busy = run_client(dir_, {"suivant"});
    EXPECT_EQ(busy.err, text::busy);
    EXPECT_EQ(busy.status, 1);

    LanceurDemo launcher(dir_, {"-n", "3"});
    const Outcome o = run_client_until_not_busy(dir_, {"suivant"}, ms(10000));
    const long waited = elapsed_ms(stopped_at);
    EXPECT_EQ(o.out, "3\n") << o.err;
    EXPECT_EQ(o.status, 3);
    EXPECT_GE(waited, 2500) << "the keeper let go early";
    EXPECT_LE(waited, 3000 + ms(3000)) << "the keeper held on";
    EXPECT_EQ(launcher.stop().status, 0);
    expect_no_reply_fifo();
}

// An answer that comes in pieces, one before the run was ended and the rest
// after it: the keeper reads on to the line's end, then lets go at once.
TEST_F(Keeper, ReadsAnAnswerInPiecesToItsEnd)
{
    std::optional<by_hand::Caller> caller;
    const Outcome stopped = end_client_at(dir_, "cmd", text::reply_open, SIGTERM, [&] {
        EXPECT_EQ(by_hand::read_request(request_fifo().c_str(), ms(10000)), "cmd");
        caller = by_hand::open_reply(reply_fifo().c_str(), ms(10000));
        ASSERT_TRUE(caller.has_value()) << strerror(errno);
        EXPECT_EQ(write(caller->fd, "1", 1), 1);
    }, {}, [](pid_t) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms(200))); // the run takes the first piece in
    });
    EXPECT_EQ(stopped.signal, SIGTERM);
    ASSERT_TRUE(caller.has_value());
    EXPECT_EQ(write(caller->fd, "2", 1), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms(200)));
    EXPECT_TRUE(wait_for_reply_fifo(0)) << "the keeper let go before the line's end";
    const auto ended_at = clock::now();
    EXPECT_EQ(write(caller->fd, "3\n", 2), 2);
    EXPECT_TRUE(wait_for_no_reply_fifo(ms(1000)));
    EXPECT_LT(elapsed_ms(ended_at), 2500) << "the keeper waited out its time";
    close(caller->fd);
}

// The keeper holds the lock and the reply FIFO, nothing else of its
// caller's: a pipe its own caller gave it (a supervisor's status pipe, a
// script's 3>&1) ends when the caller does, while the keeper still waits
// for the answer. Also where the kernel has no close_range (before 5.9),
// for a descriptor above a lowered soft limit of open files, and without
// /proc to tell the size of the descriptor table.
struct KeeperCase {
    const char *name;
    int given_as;        // the pipe's number in the caller
    bool no_close_range; // close_range made to fail with ENOSYS, by strace
    bool no_proc;        // and the open of /proc/self/status with ENOENT
};

class KeeperDescriptors : public LinkTest, public ::testing::WithParamInterface<KeeperCase> {};

TEST_P(KeeperDescriptors, HoldsNoOtherDescriptorOfItsCaller)
{
    const KeeperCase &c = GetParam();
#ifdef IHM_STRACE
    // Under qemu-user the system calls are the emulator's; the board's
    // kernel runs this natively.
    if (c.no_close_range && emulated())
        GTEST_SKIP() << "strace would see qemu-user's calls, not the client's";
#else
    if (c.no_close_range)
        GTEST_SKIP() << "needs strace";
#endif
    int status[2];
    ASSERT_EQ(pipe2(status, O_CLOEXEC), 0);
    Spawn how;
    how.given = status[1];
    how.given_as = c.given_as;
    // Without /proc, the keeper closes up to the hard limit, but 65536 at
    // most: a limit above that, where the test may raise it (root), shows.
    if (c.no_close_range)
        how.prefix = {"sh", "-c",
                      std::string(c.no_proc ? "ulimit -H -n 70000 2>/dev/null; " : "") +
                          "ulimit -S -n 64 && exec \"$@\"",
                      "sh"};
    std::unique_ptr<Process> tracer;
    const Outcome stopped = end_client_at(dir_, "cmd", text::reply_open, SIGTERM, [&] {
        close(status[1]);
        EXPECT_EQ(by_hand::read_request(request_fifo().c_str(), ms(10000)), "cmd");
    }, how, [&](pid_t pid) {
#ifdef IHM_STRACE
        std::vector<std::string> options{"-o", "keeper.trace", "-e", "inject=close_range:error=ENOSYS"};
        // From here on, the run opens nothing but /proc's file.
        if (c.no_proc)
            options.insert(options.end(),
                           {"-e", "trace=close_range,openat", "-e", "inject=openat:error=ENOENT:when=1"});
        else
            options.insert(options.end(), {"-e", "trace=close_range"});
        if (c.no_close_range)
            tracer = attach_strace(dir_, pid, options);
#else
        (void)pid;
#endif
    });
    EXPECT_EQ(stopped.signal, SIGTERM);
    pollfd p{status[0], POLLIN, 0};
    char byte = 0;
    EXPECT_EQ(poll(&p, 1, ms(10000)), 1);
    EXPECT_EQ(read(status[0], &byte, 1), 0);
    EXPECT_EQ(fifo_dir(), (std::vector<std::string>{"ihm_lanceur.fifo", "lanceur_ihm.fifo"}))
        << "the pipe ended only with the keeper";
    close(status[0]);
    if (tracer) {
        tracer->finish(ms(10000));
        std::ifstream trace(dir_ + "/keeper.trace");
        const std::string calls{std::istreambuf_iterator<char>(trace), std::istreambuf_iterator<char>()};
        EXPECT_NE(calls.find("ENOSYS (Function not implemented) (INJECTED)"), std::string::npos) << calls;
        if (c.no_proc) {
            // (Its line may be cut in two where another process's comes between.)
            EXPECT_NE(calls.find("\"/proc/self/status\""), std::string::npos) << calls;
            EXPECT_NE(calls.find("ENOENT (No such file or directory) (INJECTED)"), std::string::npos) << calls;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(, KeeperDescriptors,
    ::testing::Values(KeeperCase{"with_close_range", 3, false, false},
                      KeeperCase{"without_close_range", 200, true, false},
                      KeeperCase{"without_close_range_or_proc", 200, true, true}),
    CaseName());

// ---- stopped before the command has gone out -------------------------------

class StoppedBeforeSending : public LinkTest, public ::testing::WithParamInterface<int> {};

// Nobody reads the request FIFO, so the run waits to open it: a stop ends
// it there, the reply FIFO goes with it and the link is free at once.
TEST_P(StoppedBeforeSending, DiesOfTheSignalAndLeavesNothing)
{
    no_core_files();
    const Outcome stopped = end_client_at(dir_, "perdu", text::created, GetParam());
    EXPECT_EQ(stopped.signal, GetParam());
    EXPECT_EQ(stopped.out, text::created);
    expect_no_reply_fifo();
    const auto [o, served] = exchange({"suivant"}, "8\n");
    EXPECT_EQ(served.request, "suivant");
    EXPECT_EQ(o.out, "8\n");
}

INSTANTIATE_TEST_SUITE_P(, StoppedBeforeSending, ::testing::ValuesIn(ending_signals),
    signal_case_name);

// What the caller ignores, the run ignores too (nohup, background jobs).
TEST_F(StoppedBeforeSending, AnIgnoredHangUpIsIgnored)
{
    Client client(dir_, {"cmd", "/v"}, Spawn{{"nohup"}, {}, {}});
    ASSERT_TRUE(client.wait_for_output(text::created, ms(10000)));
    client.signal(SIGHUP);
    auto launcher = serve("5\n");
    const Outcome o = client.finish(ms(10000));
    EXPECT_EQ(launcher.get().request, "cmd");
    EXPECT_EQ(o.signal, 0);
    EXPECT_EQ(o.status, 5);
    expect_no_reply_fifo();
}

// ---- what a dead run leaves ------------------------------------------------

using Leftover = LinkTest;

// A launcher blocked opening a dead run's FIFO for its late answer is let
// go by the next run, and the late answer reaches nobody.
TEST_F(Leftover, ALauncherWaitingOnItIsReleasedAndItsAnswerDropped)
{
    ASSERT_EQ(mkfifo(reply_fifo().c_str(), 0644), 0);
    Spawn native;
    native.native = true;
    Process late(dir_, "sh", {"-c", "echo 99 > fifo/lanceur_ihm.fifo"}, native);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms(100))); // let it block in its open

    const auto [o, served] = exchange({"suivant", "/v"}, "8\n");
    EXPECT_EQ(served.request, "suivant");
    EXPECT_EQ(o.out, trace_of("suivant", "8\n", 8));
    EXPECT_EQ(o.status, 8);
    // Its write went into the dead run's FIFO, or found it closed.
    const Outcome writer = late.finish(ms(10000));
    EXPECT_FALSE(writer.timed_out) << "the late writer is still blocked";
    EXPECT_TRUE(writer.status == 0 || writer.signal == SIGPIPE) << writer.status << " " << writer.signal;
    expect_no_reply_fifo();
}

// An earlier caller's answer written into this run's reply FIFO before its
// request could be read is not this run's answer.
TEST_F(Leftover, ALateAnswerBeforeTheRequestIsDropped)
{
    const auto [o, served] = exchange({"mien", "/v"}, "2\n", [this] {
        ASSERT_TRUE(wait_for_reply_fifo(ms(10000)));
        const auto caller = by_hand::open_reply(reply_fifo().c_str(), ms(10000));
        ASSERT_TRUE(caller.has_value()) << strerror(errno);
        EXPECT_EQ(write(caller->fd, "111\n", 4), 4);
        close(caller->fd);
    });
    EXPECT_EQ(served.request, "mien");
    EXPECT_EQ(o.out, trace_of("mien", "2\n", 2));
    EXPECT_EQ(o.status, 2);
    expect_no_reply_fifo();
}

// In a folder its callers may write but not read (0733), no watch of it
// can be had: a caller waiting to send looks again on its timer alone, and
// finds the launcher gone with its FIFO.
TEST_F(Leftover, InAFolderCallersMayWriteButNotReadAWaitingCallerLooksOnItsTimer)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "runs its callers as another user: needs root";
    ASSERT_NO_FATAL_FAILURE(give_fifo_folder(0, 0733));
    ASSERT_EQ(chmod(request_fifo().c_str(), 0622), 0); // its callers are another user
    Spawn as_nobody;
    as_nobody.prefix = as_user(nobody);
    Client waiting(dir_, {"9", "/v"}, as_nobody);
    ASSERT_TRUE(waiting.wait_for_output(text::created, ms(10000))) << waiting.errors();
    EXPECT_FALSE(waiting.wait_for_output(text::request_open, ms(300)));
    ASSERT_EQ(unlink(request_fifo().c_str()), 0);
    const Outcome gone = waiting.finish(ms(1000));
    EXPECT_EQ(gone.err, text::open_request + "No such file or directory\n");
    EXPECT_EQ(gone.status, 255);
    EXPECT_EQ(fifo_dir(), std::vector<std::string>{});
}

// ---- a folder its callers may write but not read ----------------------------

// 0733, of root, as a launcher's folder that lets its callers in to make
// their FIFOs and keeps them from listing it: no caller can lock it, and
// each locks its own FIFO instead.
class UnlistableFolder : public LinkTest {
protected:
    void SetUp() override
    {
        LinkTest::SetUp();
        if (geteuid() != 0)
            GTEST_SKIP() << "runs its callers as another user: needs root";
        ASSERT_NO_FATAL_FAILURE(give_fifo_folder(0, 0733));
        ASSERT_EQ(chmod(request_fifo().c_str(), 0622), 0) << strerror(errno); // its callers are another user
        as_nobody_.prefix = as_user(nobody);
    }

    Outcome call(const std::string &cmd) const
    {
        return run_client_until_not_busy(dir_, {cmd}, ms(10000), as_nobody_);
    }

    // The run has taken the lock on the FIFO at the reply path, as the
    // system's table of locks tells: its trace line comes before that,
    // after its mkfifo.
    bool has_claimed(pid_t pid) const
    {
        struct stat st {};
        if (lstat(reply_fifo().c_str(), &st) != 0)
            return false;
        std::ifstream locks("/proc/locks");
        const std::string by = " " + std::to_string(pid) + " ";
        const std::string on = ":" + std::to_string(st.st_ino) + " ";
        for (std::string line; std::getline(locks, line);)
            if (line.find("FLOCK") != std::string::npos && line.find(by) != std::string::npos &&
                line.find(on) != std::string::npos)
                return true;
        return false;
    }

    Spawn as_nobody_;
};

struct KilledCallerCase {
    const char *name;
    int sig;
    bool during_the_work; // else while it waits for a launcher to send to
};

class UnlistableFolderAfterAStop : public UnlistableFolder,
                                   public ::testing::WithParamInterface<KilledCallerCase> {};

// A killed caller's FIFO is taken over by the next one, a keeper's is left
// to it until its wait is over, and every later caller gets its own answer.
TEST_P(UnlistableFolderAfterAStop, EveryLaterCallerGetsItsOwnAnswer)
{
    const KilledCallerCase &c = GetParam();
    constexpr int work_ms = 300;
    std::unique_ptr<KindLauncher> launcher;
    if (c.during_the_work)
        launcher = std::make_unique<KindLauncher>(dir_, "per-request", "blocking", work_ms);
    const Outcome stopped = end_client_at(dir_, "111", c.during_the_work ? text::request_closed : text::created,
                                          c.sig, [&] {
                                              if (launcher) {
                                                  EXPECT_TRUE(launcher->wait_for_output("requête: 111\n", ms(10000)));
                                              }
                                          }, as_nobody_);
    EXPECT_EQ(stopped.signal, c.sig) << stopped.err;
    if (!launcher)
        launcher = std::make_unique<KindLauncher>(dir_, "per-request", "blocking", work_ms);
    for (const char *cmd : {"2", "3", "4", "5", "6"}) {
        const Outcome o = call(cmd);
        EXPECT_EQ(o.out, std::string(cmd) + "\n") << o.err << launcher->log();
        EXPECT_EQ(o.status, std::stoi(cmd));
    }
    launcher->read_available();
    EXPECT_EQ(count_of(launcher->log(), "requête: 111"), c.during_the_work ? 1U : 0U) << launcher->log();
    expect_no_reply_fifo();
}

INSTANTIATE_TEST_SUITE_P(, UnlistableFolderAfterAStop,
    ::testing::Values(KilledCallerCase{"killed_waiting_to_send", SIGKILL, false},
                      KilledCallerCase{"killed_during_the_work", SIGKILL, true},
                      KilledCallerCase{"ended_during_the_work", SIGTERM, true}),
    CaseName());

// A caller that waits keeps its FIFO: a newcomer is turned away as busy,
// and takes nothing; the caller is then answered.
TEST_F(UnlistableFolder, ALiveCallersFifoIsNotTaken)
{
    Client waiting(dir_, {"9", "/v"}, as_nobody_);
    ASSERT_TRUE(waiting.wait_for_output(text::created, ms(10000))) << waiting.errors();
    ASSERT_TRUE(wait_until(ms(10000), [&] { return has_claimed(waiting.pid()); }));
    struct stat before {};
    ASSERT_EQ(lstat(reply_fifo().c_str(), &before), 0);
    const Outcome newcomer = run_client(dir_, {"8"}, as_nobody_);
    EXPECT_EQ(newcomer.err, text::busy);
    EXPECT_EQ(newcomer.status, 1);
    struct stat after {};
    ASSERT_EQ(lstat(reply_fifo().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the newcomer took a live caller's FIFO";
    KindLauncher launcher(dir_, "per-request", "blocking", 0);
    const Outcome o = waiting.finish(ms(10000));
    EXPECT_EQ(o.out, trace_of("9", "9\n", 9));
    EXPECT_EQ(o.status, 9);
    expect_no_reply_fifo();
}

// A newcomer that comes between a caller's mkfifo and its lock takes the
// FIFO for a dead run's and is answered; the caller, finding it taken, is
// turned away as busy, sends nothing and removes nothing. The caller is
// held by strace before the call named.
struct TakenCase {
    const char *name;
    const char *call;
    int nth;          // of that call in the run
    const char *side; // held on entering the call, or on leaving it
};

class UnlistableFolderTakenMidway : public UnlistableFolder, public ::testing::WithParamInterface<TakenCase> {};

TEST_P(UnlistableFolderTakenMidway, TheCallerStepsBack)
{
    if (emulated())
        GTEST_SKIP() << "strace would see qemu-user's calls, not the client's";
#ifdef IHM_STRACE
    const TakenCase &c = GetParam();
    KindLauncher launcher(dir_, "per-request", "blocking", 0);
    // strace's own way to run it as nobody: it counts the client's calls
    // alone (and a sanitizer's are not among those named here).
    Spawn held;
    held.prefix = {"env", "ASAN_OPTIONS=detect_leaks=0", IHM_STRACE, "-f", "-qq", "-o", "/dev/null", "-u", "nobody",
                   "-e", std::string("trace=") + c.call, "-e",
                   std::string("inject=") + c.call + ":delay_" + c.side + "=" + std::to_string(ms(1000) * 1000) +
                       ":when=" + std::to_string(c.nth)};
    Client caller(dir_, {"7", "/v"}, held);
    ASSERT_TRUE(caller.wait_for_output(text::created, ms(10000))) << caller.errors();
    const Outcome newcomer = run_client(dir_, {"8"}, as_nobody_);
    EXPECT_EQ(newcomer.out, "8\n") << newcomer.err;
    const Outcome o = caller.finish(ms(10000));
    EXPECT_EQ(o.out, text::created);
    EXPECT_EQ(o.err, text::busy);
    EXPECT_EQ(o.status, 1);
    launcher.read_available();
    EXPECT_EQ(count_of(launcher.log(), "requête: 7"), 0U) << launcher.log();
    expect_no_reply_fifo();
#else
    GTEST_SKIP() << "holds the caller with strace, which is missing";
#endif
}

// Held once the trace line of its mkfifo is out (its first write), so
// before the open of its FIFO; or before its second lock, on its FIFO, the
// first, on the folder, having failed.
INSTANTIATE_TEST_SUITE_P(, UnlistableFolderTakenMidway,
    ::testing::Values(TakenCase{"before_its_open", "write", 1, "exit"},
                      TakenCase{"before_its_lock", "flock", 2, "enter"}),
    CaseName());

#ifdef IHM_STRACE
// A caller run as nobody under strace, stopped once the trace line of its
// mkfifo is out (its first write), with `more` strace options. Not the
// tracer's own process: a signal for it goes to tracee_of(pid()).
Spawn stopped_once_made(std::vector<std::string> more)
{
    Spawn how;
    how.prefix = {"env", "ASAN_OPTIONS=detect_leaks=0", IHM_STRACE, "-f", "-qq", "-o", "/dev/null", "-u", "nobody",
                  "-e", "inject=write:signal=SIGSTOP:when=1"};
    how.prefix.insert(how.prefix.end(), more.begin(), more.end());
    return how;
}

// The one program that strace, as process `tracer`, runs.
pid_t tracee_of(pid_t tracer)
{
    std::ifstream children("/proc/" + std::to_string(tracer) + "/task/" + std::to_string(tracer) + "/children");
    pid_t pid = -1;
    children >> pid;
    return pid;
}
#endif

// A caller held between its mkfifo and the open of its FIFO, while a
// newcomer takes that FIFO for a dead run's and makes its own at the same
// path, opens the newcomer's FIFO. The two must never both send through
// it: the caller sends its command and is killed, and the launcher, slow to
// answer, would give that answer to the newcomer, had it sent its own
// through the same FIFO. The first to claim the FIFO has it, the other
// steps back; the next caller gets its own answer.
TEST_F(UnlistableFolder, TwoCallersNeverShareOneFifo)
{
    if (emulated())
        GTEST_SKIP() << "strace would see qemu-user's calls, not the client's";
#ifdef IHM_STRACE
    // Its answer comes well after the newcomer has sent its own command.
    KindLauncher launcher(dir_, "library", "library", ms(1000));
    // Killed as it begins to wait for its answer (its first ppoll), its command sent.
    Client caller(dir_, {"7", "/v"}, stopped_once_made({"-e", "inject=ppoll:signal=SIGKILL:when=1"}));
    ASSERT_TRUE(caller.wait_for_output(text::created, ms(10000))) << caller.errors();
    struct stat made {};
    ASSERT_EQ(lstat(reply_fifo().c_str(), &made), 0);
    Client newcomer(dir_, {"8", "/v"}, stopped_once_made({}));
    ASSERT_TRUE(newcomer.wait_for_output(text::created, ms(10000))) << newcomer.errors();
    struct stat its_own {};
    ASSERT_EQ(lstat(reply_fifo().c_str(), &its_own), 0);
    ASSERT_NE(its_own.st_ino, made.st_ino) << "the newcomer did not take the caller's FIFO";
    ASSERT_EQ(kill(tracee_of(caller.pid()), SIGCONT), 0) << strerror(errno);
    const Outcome killed = caller.finish(ms(10000));
    EXPECT_EQ(killed.signal, SIGKILL) << killed.out << killed.err;
    ASSERT_EQ(kill(tracee_of(newcomer.pid()), SIGCONT), 0) << strerror(errno);
    // The caller claimed it first: the newcomer, finding it claimed, sends nothing.
    const Outcome o = newcomer.finish(ms(10000));
    EXPECT_EQ(o.out, text::created);
    EXPECT_EQ(o.err, text::busy);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(call("9").out, "9\n");
    launcher.read_available();
    EXPECT_EQ(count_of(launcher.log(), "requête: 8"), 0U) << launcher.log();
    expect_no_reply_fifo();
#else
    GTEST_SKIP() << "holds the callers with strace, which is missing";
#endif
}

// Root, whose runs can lock any folder, makes its FIFO as the folder's
// owner; where that owner may not list its own folder (0300), the owner's
// runs lock FIFOs instead, and one of them coming while root waits must not
// take root's FIFO, and with it the answer root will be owed.
TEST_F(UnlistableFolder, RootsFifoWhereItsOwnerMayNotListIsNotTaken)
{
    ASSERT_NO_FATAL_FAILURE(give_fifo_folder(nobody, 0300));
    Client root(dir_, {"111", "/v"}); // waits for a launcher to send to
    ASSERT_TRUE(root.wait_for_output(text::created, ms(10000))) << root.output() << root.errors();
    ASSERT_TRUE(wait_until(ms(10000), [&] { return has_claimed(root.pid()); }));
    const Outcome newcomer = run_client(dir_, {"222"}, as_nobody_);
    EXPECT_EQ(newcomer.err, text::busy) << newcomer.out;
    EXPECT_EQ(newcomer.status, 1);
    KindLauncher launcher(dir_, "per-request", "blocking", 0);
    const Outcome o = root.finish(ms(10000));
    EXPECT_EQ(o.out, trace_of("111", "111\n", 111)) << o.err;
    EXPECT_EQ(call("333").out, "333\n");
    expect_no_reply_fifo();
}

// Callers coming all at once, some of them onto a killed caller's FIFO:
// each is answered its own, or turned away as busy and then answered.
TEST_F(UnlistableFolder, CallersAtOnceAreKeptApart)
{
    KindLauncher launcher(dir_, "per-request", "blocking", 0);
    for (int round = 0; round < 8; ++round) {
        if (round % 2 == 1) { // a killed caller's FIFO for them to race for
            ASSERT_EQ(mkfifo(reply_fifo().c_str(), 0600), 0) << strerror(errno);
            ASSERT_EQ(chown(reply_fifo().c_str(), nobody, nobody), 0) << strerror(errno);
        }
        std::vector<std::future<Outcome>> callers;
        for (int i = 1; i <= 4; ++i)
            callers.push_back(std::async(std::launch::async, [this, round, i] {
                return call(std::to_string(round * 10 + i));
            }));
        for (int i = 1; i <= 4; ++i) {
            const Outcome o = callers[static_cast<std::size_t>(i - 1)].get();
            EXPECT_EQ(o.out, std::to_string(round * 10 + i) + "\n") << "round " << round << ": " << o.err;
        }
    }
    expect_no_reply_fifo();
}

// ---- a request pipe that is full ------------------------------------------

struct FullPipeCase {
    const char *name;
    bool failed_wait;  // the wait itself fails (injected), rather than the launcher going
    std::string error; // the system's text that follows the message
};

class FullRequestPipe : public LinkTest, public ::testing::WithParamInterface<FullPipeCase> {};

// While the request pipe is full, the command waits to go out; a launcher
// gone meanwhile, or a failed wait, fails the run, which leaves nothing.
TEST_P(FullRequestPipe, AFailureWhileTheCommandWaitsFailsTheRun)
{
    Spawn how;
    if (GetParam().failed_wait) {
        if (emulated())
            GTEST_SKIP() << "strace would see qemu-user's calls, not the client's";
#ifdef IHM_STRACE
        // (The leak checker of a sanitized build cannot run under a tracer.)
        how.prefix = {"env", "ASAN_OPTIONS=detect_leaks=0", IHM_STRACE, "-f", "-qq", "-o", "/dev/null",
                      "-e", "trace=ppoll", "-e", "inject=ppoll:error=EINVAL:when=1"};
#else
        GTEST_SKIP() << "fails a call with strace, which is missing";
#endif
    }
    // A launcher that has stopped reading, and a pipe someone filled.
    const int reader = open(request_fifo().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0) << strerror(errno);
    const int writer = open(request_fifo().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0) << strerror(errno);
    const std::string block(4096, 'x');
    while (write(writer, block.data(), block.size()) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);
    (void)write(writer, block.data(), 1); // the last byte's room, if any: the pipe is full either way

    Client client(dir_, {"42", "/v"}, how);
    ASSERT_TRUE(client.wait_for_output(text::arguments + "42\n", ms(10000))) << client.output();
    if (!GetParam().failed_wait) {
        EXPECT_FALSE(client.wait_for_output(text::request_closed, ms(200))) << "the command went into a full pipe";
        ASSERT_EQ(close(reader), 0);
    }
    const Outcome o = client.finish(ms(10000));
    EXPECT_EQ(o.err, text::write_request + GetParam().error);
    EXPECT_EQ(o.status, 255);
    expect_no_reply_fifo();
    if (GetParam().failed_wait)
        (void)close(reader); // a read side of the test's: nothing to flush
    (void)close(writer);     // a write side the test filled: nothing more to say
}

INSTANTIATE_TEST_SUITE_P(, FullRequestPipe,
    ::testing::Values(FullPipeCase{"launcher_gone", false, "Broken pipe\n"},
                      FullPipeCase{"failed_wait", true, "Invalid argument\n"}),
    CaseName());

} // namespace

namespace {

// ---- the stand-in launcher keeps the link's promises -----------------------

class LanceurDemoWithAStoppedCaller : public LinkTest, public ::testing::WithParamInterface<int> {
protected:
    static constexpr int work_ms = 1000;
};

// The stopped caller's answer reaches its keeper (TERM) or nobody (KILL);
// the next callers get their own, as soon as the launcher can give them.
TEST_P(LanceurDemoWithAStoppedCaller, NextCallersGetTheirOwnAnswersAtOnce)
{
    LanceurDemo launcher(dir_, {"-d", std::to_string(work_ms)});
    const Outcome stopped = end_client_at(dir_, "111", text::request_closed, GetParam(), [&] {
        EXPECT_TRUE(launcher.wait_for_output("requête (3 octets): 111", ms(10000)));
    });
    EXPECT_EQ(stopped.signal, GetParam());
    const auto started = clock::now();
    const Outcome second = run_client_until_not_busy(dir_, {"222"}, ms(10000));
    const long second_ms = elapsed_ms(started);
    const Outcome third = run_client_until_not_busy(dir_, {"333"}, ms(10000));
    EXPECT_EQ(second.out, "222\n") << second.err;
    EXPECT_EQ(third.out, "333\n") << third.err;
    EXPECT_LE(second_ms, 2 * work_ms + ms(2000));

    const std::string log = launcher.stop().out;
    const std::string stopped_line = "requête (3 octets): 111 => réponse: 111\n";
    const std::size_t at = log.find(stopped_line);
    ASSERT_NE(at, std::string::npos) << log;
    const std::string lost_line = "réponse perdue:";
    const bool lost = log.compare(at + stopped_line.size(), lost_line.size(), lost_line) == 0;
    EXPECT_EQ(lost, GetParam() == SIGKILL) << log;
    EXPECT_EQ(count_of(log, "réponse perdue"), lost ? 1U : 0U) << log;
    EXPECT_NE(log.find("requête (3 octets): 222 => réponse: 222\n"), std::string::npos) << log;
    EXPECT_NE(log.find("requête (3 octets): 333 => réponse: 333\n"), std::string::npos) << log;
    expect_no_reply_fifo();
}

INSTANTIATE_TEST_SUITE_P(, LanceurDemoWithAStoppedCaller, ::testing::Values(SIGTERM, SIGKILL),
    signal_case_name);

// Played by hand: a caller stalls between writing its request and closing
// its side, for longer than the launcher waits. The launcher gives the
// request up and answers the caller -1; the caller's late close then looks
// like an empty command, and is not carried out. A real empty command
// after it still is.
class LanceurDemoStalledCaller : public LinkTest {
protected:
    // Plays the caller: its FIFO made and held open, its request begun and
    // never closed, until the launcher gives it up.
    void stall(Process &launcher)
    {
        ASSERT_EQ(mkfifo(reply_fifo().c_str(), 0644), 0);
        reply_ = open(reply_fifo().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reply_, 0);
        request_ = open(request_fifo().c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(request_, 0);
        ASSERT_EQ(write(request_, "5", 1), 1);
        EXPECT_TRUE(launcher.wait_for_output("requête incomplète: abandonnée, réponse: -1\n", ms(10000)))
            << launcher.output();
    }

    int reply_ = -1;   // the stalled caller's FIFO
    int request_ = -1; // and its side of the request FIFO
};

TEST_F(LanceurDemoStalledCaller, IsRefusedAndItsLateCloseIsNoCommand)
{
    LanceurDemo launcher(dir_, {"-t", std::to_string(ms(300))});
    ASSERT_NO_FATAL_FAILURE(stall(launcher));
    const int reply = reply_;
    const int request = request_;
    // The late close must come once it waits for the next request again, as
    // a caller's that stalled longer would.
    EXPECT_TRUE(wait_until(ms(10000), [&] { return holds_open(launcher.pid(), request_fifo()); }));
    close(request);
    EXPECT_TRUE(launcher.wait_for_output("suite de la requête abandonnée (0 octets): non exécutée\n", ms(10000)))
        << launcher.output();

    char got[16] = {};
    EXPECT_EQ(read(reply, got, sizeof got - 1), 3);
    EXPECT_STREQ(got, "-1\n");
    close(reply);
    ASSERT_EQ(unlink(reply_fifo().c_str()), 0);

    EXPECT_EQ(run_client(dir_, {""}).out, "0\n");
    const std::string log = launcher.stop().out;
    EXPECT_EQ(count_of(log, "requête (0 octets)"), 1U) << log;
    expect_no_reply_fifo();
}

// A caller killed after opening the request FIFO and before writing leaves
// an empty request and its FIFO. The next caller takes the FIFO over and
// sends at once, while the stand-in, slow to close its reading side (each
// close held 20 ms), is still on the empty request: the next caller's
// bytes are not lost, it meets no broken pipe, and it gets its own answer,
// not the empty request's.
TEST_F(LanceurDemoStalledCaller, AKilledCallersEmptyRequestCostsTheNextOneNothing)
{
#ifndef IHM_STRACE
    GTEST_SKIP() << "holds the stand-in's closes with strace, which is missing";
#else
    LanceurDemo launcher(dir_);
    // Attached, so that the stop reaches the stand-in itself, and nothing
    // of it outlives the test.
    const auto slow = attach_strace(dir_, launcher.pid(), {"-o", "/dev/null", "-e", "trace=close", "-e",
                                                           "inject=close:delay_enter=20000"});
    for (int round = 0; round < 10; ++round) {
        ASSERT_EQ(mkfifo(reply_fifo().c_str(), 0644), 0);
        const int killed = open(request_fifo().c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(killed, 0);
        close(killed);
        const std::string number = std::to_string(400 + round);
        const Outcome o = run_client(dir_, {number});
        EXPECT_EQ(o.out, number + "\n") << "round " << round << ": " << o.err << launcher.output();
        EXPECT_EQ(o.err, "");
        launcher.read_available();
    }
    const std::string log = launcher.stop().out;
    EXPECT_EQ(count_of(log, "=> réponse: 4"), 10U) << log;
    expect_no_reply_fifo();
#endif
}

// The stalled caller reads its -1 and removes its FIFO; a new caller makes
// its own at once, which a file system may give the same inode (ext4 does).
// The stalled caller's late close comes in the new caller's turn: the new
// caller gets its own answer, or -1 where the writers are counted, never
// the stalled one's.
TEST_F(LanceurDemoStalledCaller, ANewCallerRightAfterItGetsItsOwnAnswer)
{
    LanceurDemo launcher(dir_, {"-t", std::to_string(ms(300))});
    ASSERT_NO_FATAL_FAILURE(stall(launcher));
    const int reply = reply_;
    const int request = request_;
    char got[16] = {};
    EXPECT_TRUE(wait_until(ms(10000), [&] { return read(reply, got, sizeof got - 1) == 3; }));
    EXPECT_STREQ(got, "-1\n");
    close(reply);
    ASSERT_EQ(unlink(reply_fifo().c_str()), 0);

    Client next(dir_, {"7", "/v"});
    EXPECT_TRUE(next.wait_for_output(text::request_closed, ms(10000))) << next.output();
    close(request); // the late close, once the new request is in
    const Outcome o = next.finish(ms(10000));
    EXPECT_TRUE(o.out == trace_of("7", "7\n", 7) || o.out == trace_of("7", "-1\n", -1)) << o.out << o.err << launcher.output();
    const std::string log = launcher.stop().out;
    EXPECT_EQ(count_of(log, "requête (") - count_of(log, "requête (1 octets): 7 => réponse: 7"), 0U) << log;
    expect_no_reply_fifo();
}

// The orders of events the stand-in must decide, each played many times:
// a caller killed (KILL) before or after writing its request, leaving its
// FIFO, and the next caller at once, or while the stand-in still has the
// killed one's request to read (the stand-in stopped until the next caller
// has asked for its turn). The next caller always gets its own answer, and
// nobody the killed one's.
struct OrderCase {
    const char *name;
    bool killed_wrote; // the killed caller wrote its request and closed it
    bool while_read;   // the next caller comes before the stand-in has read on
};

class LanceurDemoOrders : public LinkTest, public ::testing::WithParamInterface<OrderCase> {
protected:
    // A caller as the client is, up to its kill: its FIFO made and held,
    // the request FIFO open, its command written or not.
    void kill_a_caller(const std::string &command)
    {
        int ready[2];
        ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const bool made = mkfifo(reply_fifo().c_str(), 0644) == 0 &&
                              open(reply_fifo().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC) >= 0;
            const int request = made ? open(request_fifo().c_str(), O_WRONLY | O_CLOEXEC) : -1;
            const bool wrote = request >= 0 && (GetParam().killed_wrote
                                                    ? write(request, command.data(), command.size()) ==
                                                              static_cast<ssize_t>(command.size()) &&
                                                          close(request) == 0
                                                    : true);
            const char said = wrote ? 'y' : 'n';
            (void)!write(ready[1], &said, 1); // a word lost fails the parent, which reads it
            pause();
            _exit(1);
        }
        close(ready[1]);
        char said = 0;
        EXPECT_EQ(read(ready[0], &said, 1), 1);
        close(ready[0]);
        EXPECT_EQ(kill(pid, SIGKILL), 0);
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_EQ(said, 'y') << "the caller to kill could not play its part";
    }
};

TEST_P(LanceurDemoOrders, TheNextCallerGetsItsOwnAnswer)
{
    const OrderCase &c = GetParam();
    LanceurDemo launcher(dir_);
    constexpr int rounds = 100;
    for (int round = 0; round < rounds; ++round) {
        const std::string killed = std::to_string(500 + round);
        const std::string next = std::to_string(700 + round);
        if (c.while_read)
            launcher.signal(SIGSTOP);
        ASSERT_NO_FATAL_FAILURE(kill_a_caller(killed));
        Client client(dir_, {next, "/v"});
        if (c.while_read) {
            // Asking for its turn, the killed caller's request still unread.
            EXPECT_TRUE(wait_until(ms(10000), [&] {
                struct stat st {};
                return lstat(reply_fifo().c_str(), &st) == 0 && (st.st_mode & S_ISGID) != 0;
            })) << "round " << round << ": " << client.output();
            launcher.signal(SIGCONT);
        }
        const Outcome o = client.finish(ms(20000));
        ASSERT_EQ(o.out, trace_of(next, next + "\n", std::stoi(next)))
            << "round " << round << ": " << o.err << launcher.output();
        launcher.read_available();
    }
    const std::string log = launcher.stop().out;
    for (int round = 0; round < rounds; ++round) {
        const std::string next = std::to_string(700 + round);
        EXPECT_EQ(count_of(log, "requête (3 octets): " + next + " => réponse: " + next + "\n"), 1U) << log;
    }
    EXPECT_EQ(count_of(log, "deux appelants"), 0U) << log;
    expect_no_reply_fifo();
}

INSTANTIATE_TEST_SUITE_P(, LanceurDemoOrders,
    ::testing::Values(OrderCase{"killed_before_writing_next_at_once", false, false},
                      OrderCase{"killed_after_writing_next_at_once", true, false},
                      OrderCase{"killed_before_writing_next_while_read", false, true},
                      OrderCase{"killed_after_writing_next_while_read", true, true}),
    CaseName());

} // namespace
