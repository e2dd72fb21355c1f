// liblanceur against the real ihm: the guide's launchers, answering and
// under a kill-mix; the library's signs of life; joins after killed
// callers who may not read the request FIFO; the library's failures;
// launchers killed and started again, or woken every millisecond; and
// launchers in an event loop, under a thousand callers.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <linux/aio_abi.h>
#include <linux/io_uring.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"

namespace {

using clock = std::chrono::steady_clock;

long elapsed_ms(clock::time_point since)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - since).count());
}

// The OFD lock another descriptor's lock of `type` would meet on `fd`'s
// file: F_UNLCK for none.
short ofd_lock_met(int fd, short type)
{
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_GETLK, &lock) != 0)
        return -1;
    return lock.l_type;
}

// The read lock a library launcher holds on its request FIFO, as a caller
// sees it.
bool served_by_a_library(const std::string &path)
{
    // From a reading side: a writer coming and going would be a request.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool held = ofd_lock_met(fd, F_WRLCK) == F_RDLCK;
    close(fd);
    return held;
}

// A caller has asked for its turn: its FIFO is marked (set-group-ID).
bool asks_for_a_turn(const std::string &reply_fifo)
{
    struct stat st {};
    return lstat(reply_fifo.c_str(), &st) == 0 && S_ISFIFO(st.st_mode) && (st.st_mode & S_ISGID) != 0;
}

// Holds the launcher `launcher`, stopped before `caller` (traced with /v)
// started, in the caller's turn: the caller, once it has asked for its
// turn, is stopped in turn while the launcher grants it (its lock on the
// caller's FIFO, then the go byte, which nobody takes meanwhile), and the
// launcher stopped again before the caller goes on to write its command.
// Stops the process and waits until it has stopped: a stop is delivered
// when the process next runs, and a traced one's goes through its tracer.
bool stop_now(pid_t pid)
{
    if (kill(pid, SIGSTOP) != 0)
        return false;
    return wait_until(ms(10000), [pid] {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        const std::size_t paren = line.rfind(')');
        return paren != std::string::npos && paren + 2 < line.size() &&
               (line[paren + 2] == 'T' || line[paren + 2] == 't');
    });
}

bool stop_in_the_turn(pid_t launcher, Process &caller, const std::string &reply_fifo)
{
    const bool asked = wait_until(ms(10000), [&] { return asks_for_a_turn(reply_fifo); });
    const bool caller_stopped = stop_now(caller.pid());
    (void)kill(launcher, SIGCONT);
    const int fd = open(reply_fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const bool granted = asked && caller_stopped && fd >= 0 && wait_until(ms(10000), [fd] {
        int unread = 0;
        return ofd_lock_met(fd, F_RDLCK) == F_WRLCK && ioctl(fd, FIONREAD, &unread) == 0 && unread > 0;
    });
    const bool stopped = stop_now(launcher);
    if (fd >= 0)
        close(fd);
    caller.signal(SIGCONT);
    if (!stopped)
        return false;
    return granted && caller.wait_for_output(text::request_open, ms(10000));
}

struct ExampleCase {
    const char *name;
    std::string program;
    std::string interpreter; // a script's, none for a program
};

// One of the guide's launchers on the test folder's FIFOs, once it serves.
const std::vector<std::string> test_fifos = {"fifo/ihm_lanceur.fifo", "fifo/lanceur_ihm.fifo"};

// One of the guide's launchers on `paths`; the test folder's request FIFO
// removed first, unless `keep`: it makes its own.
std::unique_ptr<Process> start_example(const std::string &dir, const ExampleCase &c,
                                       const std::vector<std::string> &paths = test_fifos, bool keep = false)
{
    if (!keep)
        (void)unlink((dir + "/fifo/ihm_lanceur.fifo").c_str()); // none there is as good
    std::vector<std::string> args = paths;
    std::string program = c.program;
    Spawn how;
    if (!c.interpreter.empty()) {
        // The module of the build tree, which finds the library beside it.
        how.native = true;
        args.insert(args.begin(), {"PYTHONPATH=" LANCEUR_PYTHON, c.interpreter, c.program});
        program = "env";
    }
    return std::make_unique<Process>(dir, program, args, how);
}

bool wait_until_served(Process &launcher, const std::string &request_fifo)
{
    return wait_until(ms(10000), [&] {
        launcher.read_available();
        return served_by_a_library(request_fifo) || launcher.outputs_closed();
    }) && !launcher.outputs_closed();
}

std::vector<ExampleCase> example_cases()
{
    std::vector<ExampleCase> cases{{"cpp", EXAMPLE_CPP, ""}, {"c", EXAMPLE_C, ""}, {"c_event_loop", EXAMPLE_EVENT_LOOP, ""}};
#ifdef IHM_PYTHON
    cases.push_back({"python", EXAMPLE_PY, IHM_PYTHON});
    cases.push_back({"python_asyncio", EXAMPLE_PY_ASYNCIO, IHM_PYTHON});
#endif
    return cases;
}

class GuideLauncher : public LinkTest, public ::testing::WithParamInterface<ExampleCase> {};

struct Asked {
    std::string command;
    std::string out;
    int status;
};

// Each answers by its rule, makes its FIFO 0620 with the marks of a
// launcher that grants turns (sticky and set-group-ID), and on TERM
// removes it and dies of the signal.
TEST_P(GuideLauncher, AnswersByItsRuleAndGoesCleanlyOnTerm)
{
    const auto launcher = start_example(dir_, GetParam());
    ASSERT_TRUE(wait_until_served(*launcher, request_fifo())) << launcher->errors();
    struct stat st {};
    ASSERT_EQ(lstat(request_fifo().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 03620U);
    for (const Asked &a : {Asked{"42", "42\n", 42}, Asked{"-12", "-12\n", 244}, Asked{"démarre", "8\n", 8},
                           Asked{"", "0\n", 0}, Asked{"2147483648", "10\n", 10}, Asked{"7 nains", "7\n", 7}}) {
        const Outcome o = run_client(dir_, {a.command});
        EXPECT_EQ(o.out, a.out) << a.command << ": " << o.err << launcher->errors();
        EXPECT_EQ(o.status, a.status) << a.command;
    }
    launcher->signal(SIGTERM);
    const Outcome o = launcher->finish(ms(10000));
    EXPECT_EQ(o.signal, SIGTERM) << o.status << o.err;
    EXPECT_EQ(fifo_dir(), std::vector<std::string>{});
}

// Half the callers killed at random moments: every other caller gets its
// own answer, is turned away, or is refused (-1) where the library says so.
TEST_P(GuideLauncher, UnderAKillMixNoCallerGetsAnotherOnesAnswer)
{
    const auto launcher = start_example(dir_, GetParam());
    ASSERT_TRUE(wait_until_served(*launcher, request_fifo())) << launcher->errors();
    const KillMix mix = kill_mix(dir_, emulated() ? 8 : 10, [&] { launcher->read_available(); });
    EXPECT_EQ(mix.hung, 0);
    EXPECT_EQ(mix.wrong, std::vector<std::string>{});
    EXPECT_GT(mix.answered, 0);
    EXPECT_GT(mix.killed, 0);
    EXPECT_EQ(run_client_until_not_busy(dir_, {"1"}, ms(10000)).out, "1\n");
    expect_no_reply_fifo();
    launcher->signal(SIGTERM);
    const Outcome o = launcher->finish(ms(10000));
    const std::size_t said = count_of(o.err, "requête incomplète") + count_of(o.err, "requête mêlée");
    EXPECT_LE(mix.refused.size(), said) << o.err;
    EXPECT_EQ(o.signal, SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(, GuideLauncher, ::testing::ValuesIn(example_cases()), CaseName());

// ---- signs of life ---------------------------------------------------------

using SignsOfLife = LinkTest;

// The read lock on the request FIFO while it serves, the write lock on the
// caller's FIFO while it has the command, the marks that outlive it.
TEST_F(SignsOfLife, TellALiveLauncherWithTheCommandFromADeadOne)
{
    ASSERT_EQ(unlink(request_fifo().c_str()), 0);
    KindLauncher launcher(dir_, "library", "library", ms(1000));
    EXPECT_TRUE(served_by_a_library(request_fifo()));

    // A caller by hand, as ihm is: its FIFO first, then its command.
    ASSERT_EQ(mkfifo(reply_fifo().c_str(), 0600), 0);
    const int reply = open(reply_fifo().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reply, 0);
    EXPECT_EQ(ofd_lock_met(reply, F_RDLCK), F_UNLCK) << "locked before any command";
    const int request = open(request_fifo().c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(request, 0);
    ASSERT_EQ(write(request, "5", 1), 1);
    close(request);
    EXPECT_TRUE(wait_until(ms(10000), [&] { return ofd_lock_met(reply, F_RDLCK) == F_WRLCK; }));
    EXPECT_TRUE(launcher.wait_for_output("requête: 5\n", ms(10000))) << launcher.log();
    char got[8] = {};
    EXPECT_TRUE(wait_until(ms(10000), [&] { return read(reply, got, sizeof got - 1) == 2; }));
    EXPECT_STREQ(got, "5\n");
    EXPECT_TRUE(wait_until(ms(10000), [&] { return ofd_lock_met(reply, F_RDLCK) == F_UNLCK; }))
        << "still locked once answered";
    close(reply);
    ASSERT_EQ(unlink(reply_fifo().c_str()), 0);

    launcher.signal(SIGKILL);
    launcher.finish(ms(10000));
    EXPECT_FALSE(served_by_a_library(request_fifo()));
    struct stat st {};
    ASSERT_EQ(lstat(request_fifo().c_str(), &st), 0);
    // Only the lock tells a live launcher: a killed one cannot take them back.
    EXPECT_EQ(st.st_mode & 07777, 03600U) << "the marks of a library launcher are gone";
}

// A command longer than any caller of the link sends is never given to the
// program, nor answered; its caller is let go, and the next one served.
using LongCommand = LinkTest;

TEST_F(LongCommand, IsNeitherGivenNorAnswered)
{
    KindLauncher launcher(dir_, "library", "library", 0);
    ASSERT_EQ(mkfifo(reply_fifo().c_str(), 0600), 0);
    const int reply = open(reply_fifo().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reply, 0);
    const int request = open(request_fifo().c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(request, 0);
    const std::string command(128, '7');
    ASSERT_EQ(write(request, command.data(), command.size()), 128);
    close(request);
    EXPECT_TRUE(launcher.wait_for_output("requête trop longue (128 octets): non exécutée, sans réponse\n", ms(10000)))
        << launcher.log();
    char got[8] = {};
    EXPECT_EQ(read(reply, got, sizeof got), -1) << "answered: " << got;
    // Let go once said: the lock goes with the FIFO's close, just after.
    EXPECT_TRUE(wait_until(ms(10000), [&] { return ofd_lock_met(reply, F_RDLCK) == F_UNLCK; })) << "still bound";
    close(reply);
    ASSERT_EQ(unlink(reply_fifo().c_str()), 0);
    EXPECT_EQ(run_client(dir_, {"42"}).out, "42\n") << launcher.log();
    EXPECT_TRUE(launcher.wait_for_output("réponse: 42\n", ms(10000)));
    EXPECT_EQ(count_of(launcher.log(), "requête: "), 1U) << launcher.log();
}

// ---- joins after killed callers --------------------------------------------

class JoinedRequests : public LinkTest {
protected:
    // Callers of nobody's, in a folder of root's they may write with
    // `folder_mode` (sticky, so that none moves another's FIFO), of the
    // group `folder_group`, for a launcher of root's. False, and the test
    // skipped, where that cannot be had.
    bool set_up_callers_of_nobody(mode_t folder_mode, gid_t folder_group)
    {
        if (geteuid() != 0) {
            skip_ = "runs callers as another user: needs root";
            return false;
        }
        Spawn probe{as_user(nobody), {}, {}, true};
        if (Process(dir_, "test", {"-x", staged::client()}, probe).finish(ms(10000)).status != 0) {
            skip_ = std::string("nobody cannot reach ") + staged::client();
            return false;
        }
        caller_.prefix = as_user(nobody);
        EXPECT_EQ(chmod(dir_.c_str(), 0711), 0);
        EXPECT_EQ(chown((dir_ + "/fifo").c_str(), 0, folder_group), 0);
        EXPECT_EQ(chmod((dir_ + "/fifo").c_str(), folder_mode), 0);
        EXPECT_EQ(unlink(request_fifo().c_str()), 0);
        return true;
    }
    // Callers who may write the folder but not list it, and may write the
    // request FIFO but not read it (may_not_read, once the launcher has
    // made it).
    bool set_up_callers_who_may_not_read() { return set_up_callers_of_nobody(01733, 0); }
    // 0622, with the marks its launcher put on it.
    void may_not_read() const { EXPECT_EQ(chmod(request_fifo().c_str(), 03622), 0); }
    // True, and the test to be skipped, where the library cannot tell the
    // request FIFO's writers apart: user-mode emulators have no fanotify,
    // and a kernel without it has the library say so once the link is open.
    bool writers_cannot_be_told(Process &launcher)
    {
        launcher.read_available();
        if (emulated())
            skip_ = "the writers cannot be told apart under a user-mode emulator";
        else if (launcher.errors().find("indiscernables") != std::string::npos)
            skip_ = "the writers cannot be told apart here: " + launcher.errors();
        return emulated() || launcher.errors().find("indiscernables") != std::string::npos;
    }

    // The stand-in, for callers of nobody's who may not read its request
    // FIFO (0622), with its writers told apart; none, with skip_ saying
    // why, where that cannot be had.
    std::unique_ptr<LanceurDemo> a_stand_in_telling_writers_apart()
    {
        if (!set_up_callers_who_may_not_read())
            return nullptr;
        auto launcher = std::make_unique<LanceurDemo>(dir_);
        may_not_read();
        return writers_cannot_be_told(*launcher) ? nullptr : std::move(launcher);
    }

    // A user of no one's, for a writer of another user than the callers'.
    static constexpr unsigned another_user = 4242;
    // In a child of the test, by system calls alone, as the test's threads
    // may hold locks: becomes user `uid`, in a group of that number alone.
    static bool become(unsigned uid)
    {
        return setgroups(0, nullptr) == 0 && setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0;
    }
    // A caller of nobody's, by hand, as ihm is: its FIFO at the reply path,
    // held open, and its writing side of the request FIFO. -1 in either
    // where it could not be had.
    struct HandCaller {
        int reply = -1;
        int request = -1;
    };
    // Such a caller given its turn: asked for (set-group-ID on its FIFO)
    // with its writing side open, and granted (the go byte read). Its own
    // command not sent: whatever is read in the turn is another writer's.
    HandCaller take_a_turn() const
    {
        HandCaller c;
        EXPECT_EQ(mkfifo(reply_fifo().c_str(), 0600), 0) << strerror(errno);
        EXPECT_EQ(chown(reply_fifo().c_str(), nobody, nobody), 0) << strerror(errno);
        c.reply = open(reply_fifo().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(c.reply, 0) << strerror(errno);
        c.request = open(request_fifo().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(c.request, 0) << strerror(errno);
        EXPECT_EQ(fchmod(c.reply, 02600), 0) << strerror(errno);
        char go = 'x';
        pollfd p{c.reply, POLLIN, 0};
        EXPECT_TRUE(poll(&p, 1, ms(10000)) > 0 && read(c.reply, &go, 1) == 1 && go == '\0') << "no turn granted";
        return c;
    }
    // Closes the caller's writing side, which ends the turn, and gives back
    // what came to it within a second after: its answer, or nothing.
    static std::string end_the_turn(HandCaller &c)
    {
        close(c.request);
        c.request = -1;
        char got[64] = {};
        pollfd p{c.reply, POLLIN, 0};
        if (poll(&p, 1, 1000) > 0)
            (void)!read(c.reply, got, sizeof got - 1); // nothing read is no answer
        return got;
    }
    void let_the_callers_fifo_go(HandCaller &c) const
    {
        if (c.request >= 0)
            close(c.request);
        close(c.reply);
        EXPECT_EQ(unlink(reply_fifo().c_str()), 0) << strerror(errno);
    }
    // One round's end: another user's bytes were in the caller's turn, so
    // the caller is answered -1 and nothing else. Counts the answers that
    // gave it another user's request as its own.
    void end_the_turn_refused(HandCaller &c, int &answered) const
    {
        const std::string answer = end_the_turn(c);
        EXPECT_EQ(answer, "-1\n");
        answered += !answer.empty() && answer != "-1\n" ? 1 : 0;
        let_the_callers_fifo_go(c);
    }
    // Stops the stand-in: of `rounds` hand-made callers, none was answered
    // (`answered`) another user's request, and none was carried out.
    static void expect_another_users_requests_not_carried_out(LanceurDemo &launcher, int rounds, int answered)
    {
        const std::string log = launcher.stop().out;
        EXPECT_EQ(answered, 0) << log;
        EXPECT_EQ(count_of(log, "requête ("), 0U) << log;
        EXPECT_EQ(count_of(log, "requête mêlée à celle d'un autre écrivain"), static_cast<std::size_t>(rounds)) << log;
        std::printf("[  counts  ] %d callers: %d answered another user's request\n", rounds, answered);
    }

    Spawn caller_;
    std::string skip_;
};

// Callers of another user, who may write the request FIFO (0622) but not
// read it, cannot wait until a killed caller's command has been read. A
// caller killed in its turn once it has written, with the launcher held
// back, leaves its command unread; the next caller takes its FIFO over and
// asks for its own turn. The killed caller's command is read in its own
// turn, never joined to the next one's, and the next caller, who writes
// only in its turn, gets its own answer (or -1); no command of two callers
// is carried out.
TEST_F(JoinedRequests, AreNeverCarriedOutAsOneCommand)
{
    if (!set_up_callers_who_may_not_read())
        GTEST_SKIP() << skip_;
    const Spawn &caller = caller_;
    KindLauncher launcher(dir_, "library", "library", 0);
    may_not_read();

    // The killed caller's request ends only at the launcher's bound (3 s),
    // as the next caller holds its writing side while it waits.
    constexpr int rounds = 5;
    int refused = 0;
    for (int round = 0; round < rounds; ++round) {
        const std::string killed = std::to_string(1000 + round);
        const std::string next = std::to_string(2000 + round);
        ASSERT_TRUE(stop_now(launcher.pid()));
        Client first(dir_, {killed, "/v"}, caller);
        ASSERT_TRUE(stop_in_the_turn(launcher.pid(), first, reply_fifo())) << first.output() << first.errors();
        ASSERT_TRUE(first.wait_for_output(text::request_closed, ms(10000))) << first.output() << first.errors();
        first.signal(SIGKILL);
        EXPECT_EQ(first.finish(ms(10000)).signal, SIGKILL);
        Client second(dir_, {next, "/v"}, caller);
        EXPECT_TRUE(wait_until(ms(10000), [&] { return asks_for_a_turn(reply_fifo()); }))
            << second.output() << second.errors();
        launcher.signal(SIGCONT);
        const Outcome o = second.finish(ms(20000));
        const bool own = o.out == trace_of(next, next + "\n", std::stoi(next));
        refused += o.out == trace_of(next, "-1\n", -1) ? 1 : 0;
        EXPECT_TRUE(own || o.out == trace_of(next, "-1\n", -1)) << "round " << round << ": " << o.out << o.err;
        launcher.read_available();
    }
    expect_no_reply_fifo();
    const std::string log = launcher.log();
    // Every command the program got is one caller's number.
    for (std::size_t at = log.find("requête: "); at != std::string::npos; at = log.find("requête: ", at + 1)) {
        const std::string line = log.substr(at, log.find('\n', at) - at);
        EXPECT_EQ(line.size(), std::string("requête: 2000").size()) << "carried out: " << line;
    }
    EXPECT_EQ(count_of(log, "requête mêlée"), static_cast<std::size_t>(refused)) << log;
    std::printf("[  counts  ] %d rounds: %d next callers refused as joined, %zu killed callers' commands carried out\n",
                rounds, refused, count_of(log, "requête: 10"));
}

// Another writer of the request FIFO, as every caller is in the layouts
// for a group or anyone, writes a byte of its own the moment a caller's
// FIFO appears, and closes: its byte comes before the caller's turn, read
// alone and never bound to a caller that waits for one, or in the
// caller's turn, joined to its command. No command of two writers is ever
// carried out, and no caller prints another writer's answer: a caller takes
// nothing before its go byte for one. Whatever way the writer's bytes go
// in: the kernel's asynchronous write, which raises no event of a write,
// as well as write(2); the close of its writing side tells it. Nor how its
// writing side goes: closed by itself, by a process of its own gone at
// once, or by the kernel's own worker (a kworker of root's), as when the
// last hold on it is a file registered with io_uring whose ring is closed.
// How the writer puts its bytes into the FIFO.
enum class Way {
    write, // write(2), as a caller does
    aio,   // the kernel's own asynchronous write (io_submit)
    aio_then_gone, // io_submit from a process reaped at once
    aio_closed_by_the_kernel, // io_submit, the last close a kworker's
};

struct OtherWriterCase {
    const char *name;
    bool another_user; // else the callers' own, the test's
    Way way = Way::write;
};

// Writes "9" through `fd` with io_submit; system calls alone.
bool aio_write_nine(int fd)
{
    aio_context_t ctx = 0;
    if (syscall(SYS_io_setup, 1, &ctx) != 0)
        return false;
    static const char nine = '9';
    iocb cb{};
    cb.aio_fildes = static_cast<std::uint32_t>(fd);
    cb.aio_lio_opcode = IOCB_CMD_PWRITE;
    cb.aio_buf = reinterpret_cast<std::uint64_t>(&nine);
    cb.aio_nbytes = 1;
    iocb *cbs[1] = {&cb};
    io_event ev{};
    const bool done = syscall(SYS_io_submit, ctx, 1, cbs) == 1 && syscall(SYS_io_getevents, ctx, 1, 1, &ev, nullptr) == 1;
    (void)syscall(SYS_io_destroy, ctx); // the write is done or failed: nothing left in it
    return done && ev.res == 1;
}

// Hands `fd` over to an io_uring ring as its one registered file, then
// closes both: the ring is torn down, and the file's last hold let go, by
// a worker of the kernel's. False, `fd` still open, where io_uring
// cannot be had.
bool let_the_kernel_close(int fd)
{
    io_uring_params params{};
    const int ring = static_cast<int>(syscall(SYS_io_uring_setup, 1, &params));
    if (ring < 0)
        return false;
    const bool registered = syscall(SYS_io_uring_register, ring, IORING_REGISTER_FILES, &fd, 1) == 0;
    if (registered)
        (void)close(fd); // the ring's hold keeps the writing side
    (void)close(ring);   // its teardown is the kernel's
    return registered;
}

class OtherWriter : public JoinedRequests, public ::testing::WithParamInterface<OtherWriterCase> {
protected:
    // A writer of uid `uid` that writes "9" into the request FIFO each time
    // a byte comes through the pipe `go`, until the test closes its end.
    pid_t start_writer(unsigned uid, const int (&go)[2], Way way) const
    {
        const std::string fifo = request_fifo();
        const pid_t pid = fork();
        if (pid != 0) {
            close(go[0]);
            return pid;
        }
        // The child: system calls alone, as the test's threads may hold locks.
        if (close(go[1]) != 0 || !become(uid))
            _exit(1);
        char c = 0;
        while (read(go[0], &c, 1) == 1) {
            if (way == Way::aio_then_gone) {
                // Reaped as soon as it has written and exited.
                const pid_t once = fork();
                if (once == 0) {
                    const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                    _exit(fd >= 0 && aio_write_nine(fd) ? 0 : 1);
                }
                int status = 0;
                (void)waitpid(once, &status, 0); // a byte that did not go is a round without a join
                continue;
            }
            const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                // A byte that did not go is a round without a join.
                if (way == Way::write)
                    (void)!write(fd, "9", 1);
                else
                    (void)aio_write_nine(fd);
                if (way != Way::aio_closed_by_the_kernel || !let_the_kernel_close(fd))
                    (void)close(fd);
            }
        }
        _exit(0);
    }
};

TEST_P(OtherWriter, NeverHasItsBytesCarriedOutWithACallersCommand)
{
    const OtherWriterCase &c = GetParam();
    if (c.another_user && !set_up_callers_who_may_not_read())
        GTEST_SKIP() << skip_;
    LanceurDemo launcher(dir_);
    if (c.another_user)
        may_not_read();
    if (writers_cannot_be_told(launcher))
        GTEST_SKIP() << skip_;
    int go[2];
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0) << strerror(errno);
    const pid_t writer = start_writer(c.another_user ? another_user : geteuid(), go, c.way);
    ASSERT_GT(writer, 0) << strerror(errno);
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0) << strerror(errno);
    ASSERT_GE(inotify_add_watch(watch, (dir_ + "/fifo").c_str(), IN_CREATE), 0) << strerror(errno);
    std::atomic<bool> done{false};
    std::thread other([&] {
        while (!done) {
            pollfd p{watch, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0)
                continue;
            alignas(inotify_event) char events[4096];
            const ssize_t n = read(watch, events, sizeof events);
            bool appeared = false;
            for (ssize_t at = 0; at < n;) {
                const auto *ev = reinterpret_cast<const inotify_event *>(events + at);
                appeared = appeared || (ev->len > 0 && std::string(ev->name) == "lanceur_ihm.fifo");
                at += static_cast<ssize_t>(sizeof *ev + ev->len);
            }
            if (appeared)
                (void)!write(go[1], "w", 1); // the writer gone is a round without a join
        }
    });
    std::vector<std::string> wrong;
    int theirs = 0;
    for (int round = 0; round < 20; ++round) {
        const std::string command = std::to_string(500 + round);
        const Outcome o = run_client(dir_, {command}, caller_);
        theirs += o.out == "9\n" ? 1 : 0;
        if (o.out != command + "\n" && o.out != "-1\n")
            wrong.push_back(command + " -> " + o.out + o.err);
        launcher.read_available();
    }
    done = true;
    other.join();
    close(watch);
    close(go[1]);
    int status = 0;
    EXPECT_EQ(waitpid(writer, &status, 0), writer);
    EXPECT_EQ(status, 0) << "the writer could not become its user";
    EXPECT_EQ(wrong, std::vector<std::string>{}) << launcher.output();
    const std::string log = launcher.stop().out;
    // Every command carried out is one writer's: three digits or the byte alone.
    std::size_t carried = 0;
    for (std::size_t at = log.find("requête ("); at != std::string::npos; at = log.find("requête (", at + 1)) {
        const std::string line = log.substr(at, log.find('\n', at) - at);
        carried += line.find("(3 octets)") != std::string::npos ? 1 : 0;
        EXPECT_TRUE(line.find("(3 octets)") != std::string::npos || line.find("(1 octets)") != std::string::npos)
            << "carried out: " << line;
    }
    std::printf("[  counts  ] 20 callers: %zu commands carried out, %zu told joined, %zu read alone outside a turn, %d answered 9\n",
                carried, count_of(log, "requête mêlée à celle d'un autre écrivain"),
                count_of(log, "requête sans appelant"), theirs);
}

INSTANTIATE_TEST_SUITE_P(, OtherWriter,
    ::testing::Values(OtherWriterCase{"of_the_callers_user", false}, OtherWriterCase{"of_another_user", true},
                      OtherWriterCase{"of_another_user_through_aio", true, Way::aio},
                      OtherWriterCase{"of_another_user_through_aio_gone_at_once", true, Way::aio_then_gone},
                      OtherWriterCase{"of_another_user_through_aio_closed_by_the_kernel", true,
                                      Way::aio_closed_by_the_kernel}),
    [](const ::testing::TestParamInfo<OtherWriterCase> &i) { return std::string(i.param.name); });

// A writer of another user whose request goes in through a set-user-ID
// program of root's (su prints its version before it asks anything) is
// still that user's: the program's effective user is root's, its real one
// the writer's. Its request, in a caller's turn that has nothing of the
// caller's, is not carried out nor answered to the caller as its own: the
// caller is answered -1.
TEST_F(JoinedRequests, AnotherUsersRequestThroughASetuidProgramIsNotAnsweredToACaller)
{
    constexpr const char *su = "/usr/bin/su";
    struct stat program {};
    if (stat(su, &program) != 0 || program.st_uid != 0 || (program.st_mode & S_ISUID) == 0)
        GTEST_SKIP() << su << " is no set-user-ID program of root's here";
    const auto launcher = a_stand_in_telling_writers_apart();
    if (!launcher)
        GTEST_SKIP() << skip_;
    constexpr int rounds = 10;
    int answered = 0;
    for (int round = 0; round < rounds; ++round) {
        HandCaller caller = take_a_turn();
        ASSERT_GE(caller.request, 0);
        const std::string fifo = request_fifo();
        const pid_t writer = fork();
        ASSERT_GE(writer, 0) << strerror(errno);
        if (writer == 0) {
            // The program is left unreaped a while: as it was when it wrote.
            if (!become(another_user))
                _exit(1);
            const pid_t run = fork();
            if (run == 0) {
                const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd < 0 || dup2(fd, 1) != 1)
                    _exit(1);
                execl(su, "su", "--version", static_cast<char *>(nullptr));
                _exit(1);
            }
            const timespec a_while{0, 500000000};
            (void)nanosleep(&a_while, nullptr);
            int status = 0;
            _exit(run > 0 && waitpid(run, &status, 0) == run && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1);
        }
        int status = 0;
        EXPECT_EQ(waitpid(writer, &status, 0), writer);
        EXPECT_EQ(status, 0) << "su did not write as user " << another_user;
        end_the_turn_refused(caller, answered);
        launcher->read_available();
    }
    expect_another_users_requests_not_carried_out(*launcher, rounds, answered);
}

// A writer of another user opens the request FIFO while others may write
// it (0622), then its owner takes that right back (0600): the descriptor
// held still writes. Its request, in a caller's turn that has nothing of
// the caller's, is still another writer's: neither carried out nor
// answered to the caller as its own, who is answered -1.
TEST_F(JoinedRequests, AnotherUsersDescriptorOpenedBeforeAChmodStaysAnotherUsers)
{
    const auto launcher = a_stand_in_telling_writers_apart();
    if (!launcher)
        GTEST_SKIP() << skip_;
    constexpr int rounds = 5;
    int answered = 0;
    for (int round = 0; round < rounds; ++round) {
        may_not_read();
        int ready[2];
        int go[2];
        ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
        const std::string fifo = request_fifo();
        const pid_t writer = fork();
        ASSERT_GE(writer, 0) << strerror(errno);
        if (writer == 0) {
            // System calls alone, as the test's threads may hold locks.
            char c = 'r';
            const int fd = close(go[1]) == 0 && close(ready[0]) == 0 && become(another_user) ? open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC) : -1;
            _exit(fd < 0 || write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1 || write(fd, "9", 1) != 1 ||
                          close(fd) != 0
                      ? 1
                      : 0);
        }
        close(ready[1]);
        close(go[0]);
        char c = 0;
        EXPECT_EQ(read(ready[0], &c, 1), 1) << "the writer could not open the FIFO as user " << another_user;
        close(ready[0]);
        EXPECT_EQ(chmod(request_fifo().c_str(), 03600), 0);
        HandCaller caller = take_a_turn();
        ASSERT_GE(caller.request, 0);
        EXPECT_EQ(write(go[1], "g", 1), 1);
        close(go[1]);
        int status = 0;
        EXPECT_EQ(waitpid(writer, &status, 0), writer);
        EXPECT_EQ(status, 0) << "the writer could not write as user " << another_user;
        end_the_turn_refused(caller, answered);
        launcher->read_available();
    }
    expect_another_users_requests_not_carried_out(*launcher, rounds, answered);
}

// A writer of another user whose request goes in through io_submit, which
// raises no event of a write, and whose writing side goes with a process
// reaped before the launcher, late (stopped here), goes on, or through the
// kernel's own worker, a process of root's. Alone in a caller's turn, its
// close still tells another writer: its request is neither carried out nor
// answered to the caller as its own, who is answered -1.
struct LoneRequestCase {
    const char *name;
    Way way;
};

class LoneRequestOfAnotherUser : public JoinedRequests, public ::testing::WithParamInterface<LoneRequestCase> {};

TEST_P(LoneRequestOfAnotherUser, IsNotAnsweredToACaller)
{
    const auto launcher = a_stand_in_telling_writers_apart();
    if (!launcher)
        GTEST_SKIP() << skip_;
    constexpr int rounds = 10;
    int answered = 0;
    for (int round = 0; round < rounds; ++round) {
        HandCaller caller = take_a_turn();
        ASSERT_GE(caller.request, 0);
        ASSERT_TRUE(stop_now(launcher->pid()));
        const std::string fifo = request_fifo();
        const Way way = GetParam().way;
        const pid_t writer = fork();
        ASSERT_GE(writer, 0) << strerror(errno);
        if (writer == 0) {
            if (!become(another_user))
                _exit(1);
            const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0 || !aio_write_nine(fd))
                _exit(1);
            if (way == Way::aio_closed_by_the_kernel && !let_the_kernel_close(fd))
                _exit(1);
            _exit(0); // reaped at once, before the launcher goes on
        }
        int status = 0;
        EXPECT_EQ(waitpid(writer, &status, 0), writer);
        EXPECT_EQ(status, 0) << "the writer could not write as user " << another_user;
        launcher->signal(SIGCONT);
        end_the_turn_refused(caller, answered);
        launcher->read_available();
    }
    expect_another_users_requests_not_carried_out(*launcher, rounds, answered);
}

INSTANTIATE_TEST_SUITE_P(, LoneRequestOfAnotherUser,
    ::testing::Values(LoneRequestCase{"through_aio_gone_before_it_is_read", Way::aio_then_gone},
                      LoneRequestCase{"through_aio_closed_by_the_kernel", Way::aio_closed_by_the_kernel}),
    [](const ::testing::TestParamInfo<LoneRequestCase> &i) { return std::string(i.param.name); });

// A writer of another user puts a byte in through io_submit outside any
// turn, so that a piece of a request has no write told, and keeps its
// writing side; in the next caller's turn, with the launcher late (stopped
// here), it writes another with write(2) and is reaped before the launcher
// goes on. The caller's command joined to that byte is never carried out.
TEST_F(JoinedRequests, ATurnWithNoWriteToldDoesNotHideAnotherWriter)
{
    const auto launcher = a_stand_in_telling_writers_apart();
    if (!launcher)
        GTEST_SKIP() << skip_;
    constexpr int rounds = 5;
    std::vector<std::string> wrong;
    for (int round = 0; round < rounds; ++round) {
        int go[2];
        ASSERT_EQ(pipe2(go, O_CLOEXEC), 0) << strerror(errno);
        const std::string fifo = request_fifo();
        const pid_t writer = fork();
        ASSERT_GE(writer, 0) << strerror(errno);
        if (writer == 0) {
            char c = 0;
            if (close(go[1]) != 0 || !become(another_user))
                _exit(1);
            const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0 || !aio_write_nine(fd) || read(go[0], &c, 1) != 1 || write(fd, "9", 1) != 1)
                _exit(1);
            _exit(0); // reaped at once, before the launcher goes on
        }
        close(go[0]);
        // The first byte read on its own: a piece with no write told.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const std::string command = std::to_string(300 + round);
        ASSERT_TRUE(stop_now(launcher->pid()));
        Client caller(dir_, {command, "/v"}, caller_);
        // Its turn comes once the lone byte's request is given up (3 s) and
        // its rest dropped (3 s more): the writer holds its side meanwhile.
        ASSERT_TRUE(stop_in_the_turn(launcher->pid(), caller, reply_fifo())) << caller.output() << caller.errors();
        EXPECT_TRUE(caller.wait_for_output(text::request_closed, ms(10000))) << caller.output() << caller.errors();
        EXPECT_EQ(write(go[1], "w", 1), 1) << strerror(errno);
        close(go[1]);
        int status = 0;
        EXPECT_EQ(waitpid(writer, &status, 0), writer);
        EXPECT_EQ(status, 0) << "the writer could not write as user " << another_user;
        launcher->signal(SIGCONT);
        const Outcome o = caller.finish(ms(20000));
        if (o.out != trace_of(command, command + "\n", std::stoi(command)) && o.out != trace_of(command, "-1\n", -1))
            wrong.push_back(command + " -> " + o.out + o.err);
        launcher->read_available();
    }
    EXPECT_EQ(wrong, std::vector<std::string>{}) << launcher->output();
    const std::string log = launcher->stop().out;
    for (std::size_t at = log.find("requête ("); at != std::string::npos; at = log.find("requête (", at + 1)) {
        const std::string line = log.substr(at, log.find('\n', at) - at);
        EXPECT_NE(line.find("(3 octets)"), std::string::npos) << "carried out: " << line;
    }
    std::printf("[  counts  ] %d callers: %zu answered with another's byte joined\n", rounds, wrong.size());
}

// A caller ended by TERM once it has sent its command in its turn leaves a
// keeper of the answer it is owed. With the launcher late to read (stopped
// here), the caller's process is gone when its request is read: the keeper still has
// its answer, or -1, at once, and the next caller does not wait out the
// keeper's whole wait to be served.
TEST_F(JoinedRequests, ACallerEndedAfterSendingDoesNotHoldTheNextOneBack)
{
    if (!set_up_callers_who_may_not_read())
        GTEST_SKIP() << skip_;
    LanceurDemo launcher(dir_);
    may_not_read();
    constexpr int rounds = 5;
    std::vector<long> waited;
    for (int round = 0; round < rounds; ++round) {
        const std::string sent = std::to_string(70 + round);
        ASSERT_TRUE(stop_now(launcher.pid()));
        Client ended(dir_, {sent, "/v"}, caller_);
        ASSERT_TRUE(stop_in_the_turn(launcher.pid(), ended, reply_fifo())) << ended.output() << ended.errors();
        ASSERT_TRUE(ended.wait_for_output(text::request_closed, ms(10000))) << ended.output() << ended.errors();
        ended.signal(SIGTERM);
        ended.finish(ms(10000));
        launcher.signal(SIGCONT);
        const auto since = clock::now();
        const std::string next = std::to_string(200 + round);
        const Outcome o = run_client_until_not_busy(dir_, {next}, ms(10000), caller_);
        waited.push_back(elapsed_ms(since));
        EXPECT_EQ(o.out, next + "\n") << o.err << launcher.output();
        // Served long before the keeper's own wait (3 s) would be over,
        // where the machine is this one (a guest's shards share one core).
        EXPECT_LT(waited.back(), ms(1500)) << "round " << round << ": " << launcher.output();
        launcher.read_available();
    }
    const std::string log = launcher.stop().out;
    std::printf("[  counts  ] %d callers ended after sending: %zu commands carried out; next served after",
                rounds, count_of(log, "requête (2 octets)"));
    for (const long w : waited)
        std::printf(" %ld", w);
    std::printf(" ms\n");
}

// The same callers under a kill-mix: no command of two callers is carried
// out, and no caller gets another's answer.
TEST_F(JoinedRequests, UnderAKillMixNoCallerGetsAnotherOnesAnswer)
{
    if (!set_up_callers_who_may_not_read())
        GTEST_SKIP() << skip_;
    KindLauncher launcher(dir_, "library", "library", 0);
    may_not_read();
    const KillMix mix = kill_mix(dir_, emulated() ? 8 : 10, [&] { launcher.read_available(); }, caller_);
    EXPECT_EQ(mix.hung, 0);
    EXPECT_EQ(mix.wrong, std::vector<std::string>{});
    EXPECT_GT(mix.answered, 0);
    EXPECT_GT(mix.killed, 0);
    EXPECT_EQ(run_client_until_not_busy(dir_, {"1"}, ms(10000), caller_).out, "1\n");
    expect_no_reply_fifo();
    const std::string log = launcher.log();
    for (std::size_t at = log.find("requête: "); at != std::string::npos; at = log.find("requête: ", at + 1)) {
        const std::string line = log.substr(at, log.find('\n', at) - at);
        // One caller's number, or nothing, from one killed before it wrote.
        EXPECT_TRUE(line == "requête: 1" || line == "requête: " || line.size() == std::string("requête: 100000").size())
            << "carried out: " << line;
    }
    const std::size_t said = count_of(log, "requête incomplète") + count_of(log, "requête mêlée");
    EXPECT_LE(mix.refused.size(), said) << log;
}

// ---- a keeper's FIFO gone with its request unread --------------------------

// Who may write the FIFO folder and the request FIFO, and as whom the
// callers run.
enum class Layout {
    one_user, // the launcher's user's alone (0600), the callers its own
    group,    // a group's (folder 01770, FIFO 0660), the callers nobody in it
    anyone,   // anyone's (folder 01733, FIFO 0622), the callers nobody
};

struct KeeperGivesUpCase {
    std::string name;
    Layout layout;
    bool writers_told; // the kernel counts the request FIFO's writers (fanotify)
    bool next_held;    // the next caller held for a second once its FIFO is made
};

class KeeperGivesUp : public JoinedRequests, public ::testing::WithParamInterface<KeeperGivesUpCase> {
protected:
    // The process that runs the stand-in's code: strace's child, where it
    // runs under strace.
    static pid_t demo_of(const Process &launcher, bool traced)
    {
        if (!traced)
            return launcher.pid();
        std::ifstream children("/proc/" + std::to_string(launcher.pid()) + "/task/" +
                               std::to_string(launcher.pid()) + "/children");
        pid_t child = -1;
        children >> child;
        return child;
    }
    // The folder and callers of the layout; false, with skip_ saying why,
    // where they cannot be had.
    bool set_up_layout(Layout layout)
    {
        if (layout == Layout::group)
            return set_up_callers_of_nobody(01770, nobody);
        return layout == Layout::one_user || set_up_callers_who_may_not_read();
    }
    // The request FIFO the stand-in made (0600), opened to the layout's
    // callers, its marks kept.
    void open_the_request_fifo(Layout layout) const
    {
        if (layout == Layout::group) {
            EXPECT_EQ(chown(request_fifo().c_str(), 0, nobody), 0) << strerror(errno);
            EXPECT_EQ(chmod(request_fifo().c_str(), 03660), 0) << strerror(errno);
        } else if (layout == Layout::anyone) {
            may_not_read();
        }
    }
};

// A caller ended by TERM in its turn once it has sent leaves a keeper; with
// the launcher held back past the keeper's wait (3 s), the keeper removes
// the caller's FIFO with its command still unread in the request FIFO. The
// next caller asks for its turn meanwhile, or, held once its FIFO is made,
// only once the launcher has gone on. The ended caller's command is read
// in the ended caller's turn alone: never joined to the next one's, nor
// answered to the next caller, who gets its own answer or -1. So in every
// layout, and where the kernel cannot count the writers (fanotify refused
// here from outside, as by an older kernel): the turns alone must tell.
TEST_P(KeeperGivesUp, ItsCallersCommandIsNeitherJoinedNorAnsweredToTheNextOne)
{
    const KeeperGivesUpCase &c = GetParam();
    const bool traced = !c.writers_told && !emulated();
    if (c.writers_told && emulated())
        GTEST_SKIP() << "the writers cannot be told apart under a user-mode emulator";
#ifndef IHM_STRACE
    if (traced || c.next_held)
        GTEST_SKIP() << "needs strace";
    const std::vector<std::string> no_fanotify;
    const std::vector<std::string> held;
#else
    const std::vector<std::string> no_fanotify{IHM_STRACE, "-qq", "-o", "/dev/null", "-e", "trace=fanotify_init",
                                               "-e", "inject=fanotify_init:error=ENOSYS"};
    const std::vector<std::string> held{IHM_STRACE, "-qq", "-o", "/dev/null", "-e", "trace=mknodat", "-e",
                                        "inject=mknodat:delay_exit=1000000"};
#endif
    if (!set_up_layout(c.layout))
        GTEST_SKIP() << skip_;
    Spawn how;
    if (traced)
        how.prefix = no_fanotify;
    LanceurDemo launcher(dir_, {}, how);
    open_the_request_fifo(c.layout);
    const pid_t demo = demo_of(launcher, traced);
    ASSERT_GT(demo, 0);
    Spawn next_how = caller_;
    if (c.next_held)
        next_how.prefix.insert(next_how.prefix.begin(), held.begin(), held.end());
    constexpr int rounds = 3;
    int wrong = 0;
    for (int round = 0; round < rounds; ++round) {
        const std::string ended = std::to_string(1000 + round);
        const std::string next = std::to_string(2000 + round);
        ASSERT_TRUE(stop_now(demo));
        Client first(dir_, {ended, "/v"}, caller_);
        ASSERT_TRUE(stop_in_the_turn(demo, first, reply_fifo())) << first.output() << first.errors();
        ASSERT_TRUE(first.wait_for_output(text::request_closed, ms(10000))) << first.output() << first.errors();
        first.signal(SIGTERM);
        EXPECT_EQ(first.finish(ms(10000)).signal, SIGTERM);
        // The keeper's wait is over: it has removed the caller's FIFO, and
        // let the folder's lock go as it ended.
        EXPECT_TRUE(wait_for_no_reply_fifo(ms(10000)));
        const int folder = open((dir_ + "/fifo").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(folder, 0) << strerror(errno);
        EXPECT_TRUE(wait_until(ms(10000), [&] { return flock(folder, LOCK_EX | LOCK_NB) == 0; }));
        close(folder); // the lock with it
        Client second(dir_, {next, "/v"}, next_how);
        if (c.next_held)
            EXPECT_TRUE(wait_for_reply_fifo(ms(10000)));
        else
            EXPECT_TRUE(wait_until(ms(10000), [&] { return asks_for_a_turn(reply_fifo()); }))
                << second.output() << second.errors();
        ASSERT_EQ(kill(demo, SIGCONT), 0);
        const Outcome o = second.finish(ms(20000));
        const bool right = o.out == trace_of(next, next + "\n", std::stoi(next)) || o.out == trace_of(next, "-1\n", -1);
        wrong += right ? 0 : 1;
        EXPECT_TRUE(right) << "round " << round << ": " << o.out << o.err;
        launcher.read_available();
    }
    ASSERT_EQ(kill(demo, SIGTERM), 0); // the stand-in itself, not a tracer
    const std::string log = launcher.finish(ms(10000)).out;
    // The ended caller's command is carried out with the next one's, or
    // answered to the next caller.
    EXPECT_EQ(count_of(log, "requête (8 octets)"), 0U) << log;
    EXPECT_EQ(count_of(log, "requête (4 octets): 1"), 0U) << log;
    std::printf("[  counts  ] %d rounds: %d next callers answered for another's command, %zu ended callers' "
                "commands read without their caller\n",
                rounds, wrong, count_of(log, "requête sans appelant (4 octets): 1"));
}

std::vector<KeeperGivesUpCase> keeper_cases()
{
    std::vector<KeeperGivesUpCase> cases;
    for (const auto &[layout, name] : {std::pair{Layout::one_user, "one_user"}, std::pair{Layout::group, "group"},
                                       std::pair{Layout::anyone, "anyone"}})
        for (const bool told : {true, false})
            for (const bool held : {false, true})
                cases.push_back({std::string(name) + (told ? "_writers_told" : "_writers_untold") + (held ? "_next_held" : ""),
                                 layout, told, held});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(, KeeperGivesUp, ::testing::ValuesIn(keeper_cases()), CaseName());

// ---- the library's failures ------------------------------------------------

// What stands at the request path before the launcher starts.
enum class AtRequest {
    nothing,
    file,          // a regular file
    others_fifo,   // a FIFO of another user's (nobody), 0666
};

struct FailureCase {
    const char *name;
    AtRequest at_request;
    std::vector<std::string> paths; // the launcher's two paths
    std::string err_says;
};

class LibraryFailures : public LinkTest, public ::testing::WithParamInterface<FailureCase> {};

// Said, nothing made, nothing left, what it found left as it was: the
// launcher does not start.
TEST_P(LibraryFailures, AreSaidAndMakeNothing)
{
    const FailureCase &c = GetParam();
    ASSERT_EQ(unlink(request_fifo().c_str()), 0);
    if (c.at_request == AtRequest::file) {
        std::ofstream file(request_fifo());
        file << "1234";
    } else if (c.at_request == AtRequest::others_fifo) {
        if (geteuid() != 0)
            GTEST_SKIP() << "gives a FIFO to another user: needs root";
        ASSERT_EQ(mkfifo(request_fifo().c_str(), 0666), 0) << strerror(errno);
        ASSERT_EQ(chmod(request_fifo().c_str(), 0666), 0) << strerror(errno);
        ASSERT_EQ(chown(request_fifo().c_str(), nobody, nobody), 0) << strerror(errno);
    }
    struct stat before {};
    (void)lstat(request_fifo().c_str(), &before); // nothing there is compared below as nothing
    const ExampleCase example{"c", EXAMPLE_C, ""};
    const auto launcher = start_example(dir_, example, c.paths, true);
    const Outcome o = launcher->finish(ms(10000));
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find(c.err_says), std::string::npos) << o.err;
    struct stat st {};
    EXPECT_EQ(lstat(request_fifo().c_str(), &st) == 0, c.at_request != AtRequest::nothing);
    if (c.at_request == AtRequest::file) {
        EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_size == 4) << "the file at the request path was changed";
    } else if (c.at_request == AtRequest::others_fifo) {
        EXPECT_EQ(st.st_ino, before.st_ino) << "another FIFO at the request path";
        EXPECT_EQ(st.st_mode, before.st_mode) << "the FIFO's mode was changed";
        EXPECT_EQ(st.st_uid, nobody);
    }
}

INSTANTIATE_TEST_SUITE_P(, LibraryFailures,
    ::testing::Values(
        FailureCase{"no_fifo_at_the_request_path", AtRequest::file, test_fifos,
                    "lanceur: fifo/ihm_lanceur.fifo: n'est pas une FIFO\n"},
        FailureCase{"another_users_fifo_at_the_request_path", AtRequest::others_fifo, test_fifos,
                    "lanceur: fifo/ihm_lanceur.fifo: FIFO d'un autre utilisateur (65534): refusée\n"},
        FailureCase{"a_folder_it_cannot_watch", AtRequest::nothing, {"fifo/ihm_lanceur.fifo", "nulle_part/lanceur_ihm.fifo"},
                    "lanceur: surveillance des FIFO: No such file or directory\n"}),
    CaseName());

// Where the launcher waits when the stop comes.
enum class Wait { for_a_request, for_its_end, for_the_caller_to_open, for_the_caller_to_read };

struct StopCase {
    const char *name;
    Wait wait;
};

class StoppedLibrary : public LinkTest, public ::testing::WithParamInterface<StopCase> {};

// A stop ends each wait at once, well before its bound (3 s): the launcher
// removes its FIFO and dies of the signal.
TEST_P(StoppedLibrary, EndsTheWaitAtOnce)
{
    const ExampleCase example{"c", EXAMPLE_C, ""};
    const auto launcher = start_example(dir_, example);
    ASSERT_TRUE(wait_until_served(*launcher, request_fifo())) << launcher->errors();
    const Wait wait = GetParam().wait;
    int reply = -1;
    if (wait == Wait::for_the_caller_to_open || wait == Wait::for_the_caller_to_read) {
        ASSERT_EQ(mkfifo(reply_fifo().c_str(), 0600), 0);
    }
    if (wait == Wait::for_the_caller_to_read) {
        // Its FIFO full, the answer waits for the caller to read.
        reply = open(reply_fifo().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reply, 0);
        const std::string block(4096, 'x');
        while (write(reply, block.data(), block.size()) > 0) {
        }
    }
    int request = -1;
    if (wait != Wait::for_a_request) {
        request = open(request_fifo().c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(request, 0);
        ASSERT_EQ(write(request, "7", 1), 1);
        // Once it has taken the byte, it waits for the rest.
        EXPECT_TRUE(wait_until(ms(10000), [request] {
            int unread = -1;
            return ioctl(request, FIONREAD, &unread) == 0 && unread == 0;
        }));
        if (wait != Wait::for_its_end)
            close(request);
    }
    if (wait == Wait::for_the_caller_to_read) {
        EXPECT_TRUE(wait_until(ms(10000), [reply] { return ofd_lock_met(reply, F_RDLCK) == F_WRLCK; }));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // into the wait
    const auto stopped_at = clock::now();
    launcher->signal(SIGTERM);
    const Outcome o = launcher->finish(ms(10000));
    EXPECT_LT(elapsed_ms(stopped_at), emulated() ? 2500 : 1500) << "the wait ran to its bound";
    EXPECT_EQ(o.signal, SIGTERM) << o.status << o.err;
    struct stat st {};
    EXPECT_NE(lstat(request_fifo().c_str(), &st), 0) << "its FIFO is left";
    if (wait == Wait::for_its_end)
        close(request);
    if (reply >= 0)
        close(reply);
}

INSTANTIATE_TEST_SUITE_P(, StoppedLibrary,
    ::testing::Values(StopCase{"waiting_for_a_request", Wait::for_a_request},
                      StopCase{"waiting_for_the_end_of_a_request", Wait::for_its_end},
                      StopCase{"waiting_for_the_caller_to_open_its_fifo", Wait::for_the_caller_to_open},
                      StopCase{"waiting_for_the_caller_to_read_its_answer", Wait::for_the_caller_to_read}),
    CaseName());

// ---- launchers that come and go, or wake often -----------------------------

using RestartedLibrary = LinkTest;

// The stand-in, each command taking 20 ms, killed at random every 100 to
// 600 ms and started again on the FIFO it left, while 200 callers come
// four at a time, each turned away trying again as callers do. A caller
// whose launcher dies with its command fails, one whose launcher dies once
// it has granted the turn fails to write, and one that finds no launcher
// fails to open; none hangs, and none is given another's answer.
TEST_F(RestartedLibrary, NoCallerHangsOrGetsAnotherOnesAnswer)
{
    const std::vector<std::string> args{"-d", "20", "fifo/ihm_lanceur.fifo", "fifo/lanceur_ihm.fifo"};
    ASSERT_EQ(unlink(request_fifo().c_str()), 0); // the first start makes it, the next ones find it
    const unsigned seed = std::random_device{}();
    std::printf("[  seed    ] %u\n", seed);
    std::mt19937 random(seed);
    std::string log;
    const auto start = [&] {
        auto launcher = std::make_unique<Process>(dir_, staged::lanceur_demo(), args);
        EXPECT_TRUE(launcher->wait_for_output("attente sur", ms(10000))) << launcher->output() << launcher->errors();
        return launcher;
    };
    const auto a_while = [&] { return clock::now() + std::chrono::milliseconds(100 + random() % 501); };
    auto launcher = start();
    auto kill_at = a_while();
    struct Running {
        std::string number;
        std::unique_ptr<Client> client;
        clock::time_point since;
    };
    std::vector<Running> running;
    constexpr int callers = 200;
    int started = 0, own = 0, failed = 0, busy = 0, refused = 0, hung = 0, restarts = 0;
    std::vector<std::string> wrong;
    const auto starts_with = [](const std::string &text, const std::string &head) { return text.rfind(head, 0) == 0; };
    while (started < callers || !running.empty()) {
        for (; started < callers && running.size() < 4; ++started) {
            const std::string number = std::to_string(1000 + started);
            running.push_back({number, std::make_unique<Client>(dir_, std::vector<std::string>{number}), clock::now()});
        }
        if (clock::now() >= kill_at) {
            launcher->signal(SIGKILL);
            const Outcome o = launcher->finish(ms(10000));
            log += o.out + o.err;
            launcher = start();
            kill_at = a_while();
            ++restarts;
        }
        launcher->read_available();
        for (auto it = running.begin(); it != running.end();) {
            it->client->read_available();
            const bool late = clock::now() - it->since > std::chrono::milliseconds(ms(20000));
            if (!it->client->outputs_closed() && !late) {
                ++it;
                continue;
            }
            if (late)
                it->client->signal(SIGKILL);
            const Outcome o = it->client->finish(ms(10000));
            if (!late && o.status == 1 && o.err == text::busy) {
                ++busy;
                it->client = std::make_unique<Client>(dir_, std::vector<std::string>{it->number});
                it->since = clock::now();
                ++it;
                continue;
            }
            if (late)
                ++hung;
            else if (o.signal == 0 && o.out == it->number + "\n")
                ++own;
            else if (o.status == 255 && o.out.empty() &&
                     (starts_with(o.err, text::read_reply) || starts_with(o.err, text::open_request) ||
                      starts_with(o.err, text::open_reply) || o.err == text::write_request + "Broken pipe\n"))
                ++failed;
            else if (o.out == "-1\n")
                ++refused;
            else
                wrong.push_back(it->number + " -> " + o.out + o.err);
            it = running.erase(it);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    log += launcher->finish(0).out;
    EXPECT_EQ(hung, 0);
    EXPECT_EQ(wrong, std::vector<std::string>{}) << log;
    EXPECT_GT(own, 0) << log;
    std::printf("[  counts  ] %d callers, %d restarts: %d answered, %d failed, %d runs turned away, %d refused (-1; "
                "%zu refused in the logs), %zu wrong, %d hung\n",
                callers, restarts, own, failed, busy, refused, count_of(log, "réponse: -1"), wrong.size(), hung);
}

// A caller that had its turn, stopped while the launcher that had its
// command is killed and started again on the same FIFO; a writer outside
// the turns then sends a request of its own. The caller, let on, never
// takes that request's answer: the launcher gone, it fails.
TEST_F(RestartedLibrary, ACallerWhoHadItsTurnTakesNoAnswerOfTheNextLauncher)
{
    const std::vector<std::string> args{"-d", "3000", "fifo/ihm_lanceur.fifo", "fifo/lanceur_ihm.fifo"};
    ASSERT_EQ(unlink(request_fifo().c_str()), 0);
    for (int round = 0; round < 3; ++round) {
        auto first = std::make_unique<Process>(dir_, staged::lanceur_demo(), args);
        ASSERT_TRUE(first->wait_for_output("attente sur", ms(10000))) << first->errors();
        Client caller(dir_, {"7"});
        ASSERT_TRUE(first->wait_for_output("requête (1 octets): 7", ms(10000))) << first->output();
        ASSERT_TRUE(stop_now(caller.pid()));
        first->signal(SIGKILL);
        first->finish(ms(10000));
        Process second(dir_, staged::lanceur_demo(), {"fifo/ihm_lanceur.fifo", "fifo/lanceur_ihm.fifo"});
        ASSERT_TRUE(second.wait_for_output("attente sur", ms(10000))) << second.errors();
        const int stray = open(request_fifo().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(stray, 0) << strerror(errno);
        ASSERT_EQ(write(stray, "99", 2), 2);
        close(stray);
        EXPECT_TRUE(second.wait_for_output("(2 octets): 99", ms(10000))) << second.output();
        caller.signal(SIGCONT);
        const Outcome o = caller.finish(ms(10000));
        EXPECT_EQ(o.out, "") << "round " << round;
        EXPECT_EQ(o.err, text::read_reply + "Connection reset by peer\n") << "round " << round;
        EXPECT_EQ(o.status, 255);
        second.signal(SIGTERM);
        EXPECT_EQ(count_of(second.finish(ms(10000)).out, "=> réponse"), 0U) << "the stray's request was answered";
    }
}

// A writer of the request FIFO that holds a lock of its own on it, taken
// the moment the launcher's went (it died), does not keep a launcher
// started again on that FIFO from serving: callers are answered.
TEST_F(RestartedLibrary, AWritersLockDoesNotKeepTheNextLauncherOut)
{
    const std::vector<std::string> args{"fifo/ihm_lanceur.fifo", "fifo/lanceur_ihm.fifo"};
    auto first = std::make_unique<Process>(dir_, staged::lanceur_demo(), args);
    ASSERT_TRUE(first->wait_for_output("attente sur", ms(10000))) << first->errors();
    const std::string fifo = request_fifo();
    const pid_t holder = fork();
    ASSERT_GE(holder, 0) << strerror(errno);
    if (holder == 0) {
        // System calls alone, as the test's threads may hold locks.
        const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        if (fd < 0 || fcntl(fd, F_SETLKW, &lock) != 0)
            _exit(1);
        pause();
        _exit(0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // waiting for the lock
    first->signal(SIGKILL);
    first->finish(ms(10000));
    Process second(dir_, staged::lanceur_demo(), args);
    EXPECT_TRUE(second.wait_for_output("attente sur", ms(10000))) << second.errors();
    const Outcome o = run_client(dir_, {"3"});
    // The holder's writing side stays open in the turn: refused, or answered.
    EXPECT_TRUE(o.out == "3\n" || o.out == "-1\n") << o.out << o.err << second.errors();
    kill(holder, SIGKILL);
    int status = 0;
    EXPECT_EQ(waitpid(holder, &status, 0), holder);
}

// A caller held between its turn's go byte and its write (strace holds
// its first write), while a writer outside the turns writes in that turn:
// the turn is given up, the caller answered -1, and its command, written
// late, is never carried out outside its turn.
TEST_F(RestartedLibrary, ALateCommandIsNotCarriedOutOutsideItsTurn)
{
#ifndef IHM_STRACE
    GTEST_SKIP() << "holds the caller with strace, which is missing";
#else
    if (emulated())
        GTEST_SKIP() << "strace runs natively";
    LanceurDemo launcher(dir_, {"-t", "300"});
    Spawn native;
    native.native = true;
    Process caller(dir_, IHM_STRACE,
                   {"-qq", "-o", "/dev/null", "-e", "trace=write", "-e", "inject=write:delay_enter=2000000:when=1",
                    staged::client(), "7"},
                   native);
    EXPECT_TRUE(wait_until(ms(10000), [&] {
        struct stat st {};
        return lstat(reply_fifo().c_str(), &st) == 0 && (st.st_mode & S_ISUID) != 0 && (st.st_mode & S_ISGID) == 0;
    })) << "no turn granted";
    const int stray = open(request_fifo().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(stray, 0) << strerror(errno);
    ASSERT_EQ(write(stray, "5", 1), 1);
    close(stray);
    const Outcome o = caller.finish(ms(20000));
    EXPECT_EQ(o.out, "-1\n") << o.err;
    const std::string log = launcher.stop().out;
    EXPECT_EQ(count_of(log, "=> réponse: 7"), 0U) << log;
#endif
}

class SlowLauncher : public LinkTest {
protected:
    // A caller by hand that takes turns, as ihm does: its FIFO at the reply
    // path, held open, its writing side of the request FIFO, its turn asked
    // and granted (the go byte read), its command not sent yet.
    void take_a_turn(int &mine, int &request) const
    {
        ASSERT_EQ(mkfifo(reply_fifo().c_str(), 0600), 0) << strerror(errno);
        mine = open(reply_fifo().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        request = open(request_fifo().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(mine, 0) << strerror(errno);
        ASSERT_GE(request, 0) << strerror(errno);
        ASSERT_EQ(fchmod(mine, 06600), 0) << strerror(errno); // a turn asked, by one that takes turns
        char go = 'x';
        pollfd p{mine, POLLIN, 0};
        ASSERT_TRUE(poll(&p, 1, ms(10000)) > 0 && read(mine, &go, 1) == 1 && go == '\0') << "no turn granted";
    }
};

// A caller whose turn is granted writes its command and goes at once,
// while the launcher, every look at a path held back 300 ms (strace), has
// just woken with nothing unread yet; a caller that asks for no turn makes
// its FIFO then. The command stays in the turn it was sent in: read without
// its caller, never carried out outside the turn for the one that came next.
TEST_F(SlowLauncher, ACommandSentInATurnStaysInIt)
{
#ifndef IHM_STRACE
    GTEST_SKIP() << "needs strace";
#else
    if (emulated())
        GTEST_SKIP() << "strace would see qemu-user's calls, not the launcher's";
    Spawn slow;
    slow.native = true;
    // (Every stat call by its class: the board's are stat64 and fstatat64.)
    slow.prefix = {IHM_STRACE, "-qq", "-f", "-o", "/dev/null", "-e", "trace=%%stat", "-e",
                   "inject=%%stat:delay_enter=300000"};
    LanceurDemo launcher(dir_, {}, slow);
    int mine = -1;
    int request = -1;
    ASSERT_NO_FATAL_FAILURE(take_a_turn(mine, request));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(write(request, "5", 1), 1);
    close(request);
    close(mine);
    ASSERT_EQ(unlink(reply_fifo().c_str()), 0);
    // The next one, as a shell's: its FIFO, unmarked, read from at once.
    ASSERT_EQ(mkfifo(reply_fifo().c_str(), 0600), 0) << strerror(errno);
    const int next = open(reply_fifo().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(next, 0) << strerror(errno);
    char got[16] = {};
    pollfd q{next, POLLIN, 0};
    if (poll(&q, 1, 3000) > 0)
        (void)!read(next, got, sizeof got - 1); // nothing read is no answer
    close(next);
    (void)unlink(reply_fifo().c_str()); // the test's own
    EXPECT_STREQ(got, "");
    const std::string log = launcher.stop().out;
    EXPECT_EQ(count_of(log, "requête (1 octets): 5"), 0U) << log;
    EXPECT_EQ(count_of(log, "requête sans appelant (1 octets): 5"), 1U) << log;
#endif
}

// A caller's turn granted, another FIFO is put in its place (whoever may
// write the folder can) before the caller writes. The caller, alive, writes
// in its turn all the same: its command is read in that turn, without its
// caller, never carried out for the FIFO that took its place.
TEST_F(SlowLauncher, ACommandSentInATurnIsNotGivenToAFifoPutInItsPlace)
{
    LanceurDemo launcher(dir_);
    int mine = -1;
    int request = -1;
    ASSERT_NO_FATAL_FAILURE(take_a_turn(mine, request));
    const std::string other = dir_ + "/fifo/other.fifo";
    ASSERT_EQ(mkfifo(other.c_str(), 0600), 0) << strerror(errno);
    const int theirs = open(other.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(theirs, 0) << strerror(errno);
    ASSERT_EQ(rename(other.c_str(), reply_fifo().c_str()), 0) << strerror(errno);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms(200))); // the launcher has seen it
    ASSERT_EQ(write(request, "5", 1), 1);
    close(request);
    char got[16] = {};
    pollfd q{theirs, POLLIN, 0};
    if (poll(&q, 1, 2000) > 0)
        (void)!read(theirs, got, sizeof got - 1); // nothing read is no answer
    close(theirs);
    close(mine);
    (void)unlink(reply_fifo().c_str()); // the test's own
    EXPECT_STREQ(got, "");
    const std::string log = launcher.stop().out;
    EXPECT_EQ(count_of(log, "requête (1 octets): 5"), 0U) << log;
    EXPECT_EQ(count_of(log, "requête sans appelant (1 octets): 5"), 1U) << log;
}

using TickingLibrary = LinkTest;

// A launcher whose own timer ticks every millisecond among its stops, each
// ending the link's wait wherever it stands: every caller in a row gets its
// own answer.
TEST_F(TickingLibrary, AnswersEveryCallerItsOwn)
{
    KindLauncher launcher(dir_, "library", "ticking", 0);
    const int callers = emulated() ? 200 : 1000;
    std::vector<std::string> wrong;
    for (int i = 0; i < callers; ++i) {
        const std::string number = std::to_string(10000 + i);
        const Outcome o = run_client(dir_, {number});
        if (o.out != number + "\n")
            wrong.push_back(number + " -> " + o.out + o.err);
        launcher.read_available();
    }
    EXPECT_EQ(wrong, std::vector<std::string>{}) << launcher.log();
    EXPECT_FALSE(launcher.outputs_closed()) << "the launcher ended: " << launcher.log() << launcher.errors();
    std::printf("[  counts  ] %d callers: %zu answered their own, %zu wrong\n", callers,
                static_cast<std::size_t>(callers) - wrong.size(), wrong.size());
}

// ---- launchers in an event loop ---------------------------------------------

struct Soak {
    int own = 0;     // their own answer
    int ended = 0;   // by the signal the test sent
    int refused = 0; // -1
    int busy = 0;    // runs turned away, tried again
    int hung = 0;
    std::vector<std::string> wrong; // any other end: the caller and what it printed
};

// `callers` callers, four at a time, each turned away trying again as
// callers do; one run in ten ended by TERM and one in ten by KILL, within
// 600 us of its start. `between` runs at every pass (a launcher's
// read_available, say).
Soak soak(const std::string &dir, int callers, const std::function<void()> &between)
{
    const unsigned seed = std::random_device{}();
    std::printf("[  seed    ] %u\n", seed);
    std::mt19937 random(seed);
    struct Running {
        std::string number;
        std::unique_ptr<Client> client;
        clock::time_point since;
        int sig = 0; // sent to it
    };
    std::vector<Running> running;
    Soak got;
    int started = 0;
    const auto start = [&](Running &r) {
        r.client = std::make_unique<Client>(dir, std::vector<std::string>{r.number});
        r.since = clock::now();
        const auto draw = random() % 10;
        r.sig = draw == 0 ? SIGTERM : draw == 1 ? SIGKILL : 0;
        if (r.sig != 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 600));
            r.client->signal(r.sig);
        }
    };
    while (started < callers || !running.empty()) {
        for (; started < callers && running.size() < 4; ++started) {
            running.push_back({std::to_string(100000 + started), nullptr, {}, 0});
            start(running.back());
        }
        between();
        for (auto it = running.begin(); it != running.end();) {
            it->client->read_available();
            const bool late = clock::now() - it->since > std::chrono::milliseconds(ms(20000));
            if (!it->client->outputs_closed() && !late) {
                ++it;
                continue;
            }
            if (late)
                it->client->signal(SIGKILL);
            const Outcome o = it->client->finish(ms(10000));
            if (!late && o.status == 1 && o.err == text::busy) {
                ++got.busy;
                start(*it);
                ++it;
                continue;
            }
            if (late)
                ++got.hung;
            else if ((o.signal == 0 || o.signal == it->sig) && o.out == it->number + "\n")
                ++got.own; // the signal, if any, came once it had its answer
            else if (o.signal != 0 && o.signal == it->sig && o.out.empty())
                ++got.ended;
            else if (o.out == "-1\n")
                ++got.refused;
            else
                got.wrong.push_back(it->number + " -> " + o.out + o.err);
            it = running.erase(it);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    std::printf("[  counts  ] %d callers: %d answered their own, %d ended by the test, %d refused (-1), %d runs "
                "turned away, %zu wrong, %d hung\n",
                callers, got.own, got.ended, got.refused, got.busy, got.wrong.size(), got.hung);
    return got;
}

using ForkedLauncher = LinkTest;

// A launcher in a poll loop whose child, forked without exec, holds every
// descriptor of its own: the reading sides the link lets go stay open in
// the child. Its loop wakes a few times a caller, never spins on one of them.
TEST_F(ForkedLauncher, ItsLoopWakesOnlyForWhatItHasToDo)
{
    KindLauncher launcher(dir_, "library", "forked", 0);
    constexpr int callers = 30;
    for (int i = 0; i < callers; ++i) {
        const std::string number = std::to_string(300 + i);
        EXPECT_EQ(run_client(dir_, {number}).out, number + "\n") << launcher.log();
        launcher.read_available();
    }
    const std::string &log = launcher.log();
    const std::size_t at = log.rfind("réveils: ");
    ASSERT_NE(at, std::string::npos) << log;
    const int wakes = std::atoi(log.c_str() + at + std::strlen("réveils: "));
    std::printf("[  wakes   ] %d for %d callers\n", wakes, callers);
    EXPECT_LT(wakes, callers * 10) << log;
}

class LateReader : public LinkTest, public ::testing::WithParamInterface<const char *> {};

// A caller that asks for no turn, as a shell's, and opens its FIFO for
// reading only 300 ms after its request: the link looks for it within its
// bound, across calls where it does not block, and answers it.
TEST_P(LateReader, IsFoundWithinTheBound)
{
    KindLauncher launcher(dir_, "library", GetParam(), 0);
    ASSERT_EQ(mkfifo(reply_fifo().c_str(), 0600), 0) << strerror(errno);
    const int request = open(request_fifo().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(request, 0) << strerror(errno);
    ASSERT_EQ(write(request, "7", 1), 1);
    close(request);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int reply = open(reply_fifo().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reply, 0) << strerror(errno);
    char got[16] = {};
    pollfd p{reply, POLLIN, 0};
    EXPECT_TRUE(poll(&p, 1, ms(5000)) > 0 && read(reply, got, sizeof got - 1) > 0) << launcher.log();
    close(reply);
    (void)unlink(reply_fifo().c_str()); // the test's, made above
    EXPECT_STREQ(got, "7\n") << launcher.log();
}

INSTANTIATE_TEST_SUITE_P(, LateReader, ::testing::Values("library", "nonblocking"),
                         [](const ::testing::TestParamInfo<const char *> &p) { return std::string(p.param); });

using EventLoopLauncher = LinkTest;

// The guide's launcher in one poll loop beside a 10 ms timer, under a
// thousand callers (two hundred emulated), some ended by TERM or KILL: each
// other caller gets its own answer, and the link never holds the loop: the
// timer is never more than 30 ms late. On the board's build it is told, not
// bound: a guest's shards share one emulated core (66 and 808 ms were seen). (Given the processor first where root may, so that the
// delay is the launcher's, not a busy machine's.)
TEST_F(EventLoopLauncher, ServesEveryCallerWhileItsTimerKeepsTime)
{
    Spawn how;
    const bool first = geteuid() == 0 && !emulated() && access("/usr/bin/chrt", X_OK) == 0;
    if (first)
        how.prefix = {"/usr/bin/chrt", "-f", "10"};
    (void)unlink(request_fifo().c_str()); // it makes its own
    Process launcher(dir_, EXAMPLE_EVENT_LOOP, test_fifos, how);
    ASSERT_TRUE(wait_until_served(launcher, request_fifo())) << launcher.errors();
    const Soak got = soak(dir_, emulated() ? 200 : 1000, [&] { launcher.read_available(); });
    EXPECT_EQ(got.hung, 0);
    EXPECT_EQ(got.wrong, std::vector<std::string>{}) << launcher.errors();
    EXPECT_GT(got.own, 0);
    EXPECT_GT(got.ended, 0);
    // A caller killed last leaves its FIFO; the next one takes it over.
    EXPECT_EQ(run_client_until_not_busy(dir_, {"1"}, ms(10000)).out, "1\n");
    launcher.signal(SIGTERM);
    const Outcome o = launcher.finish(ms(10000));
    EXPECT_EQ(o.signal, SIGTERM) << o.err;
    unsigned worst = 0;
    ASSERT_EQ(std::sscanf(o.out.c_str(), "retard maximal du minuteur: %u ms", &worst), 1) << o.out << o.err;
    std::printf("[  timer   ] at most %u ms late%s\n", worst, first ? ", the processor given first" : "");
    if (ms(1) == 1) { // this machine's build: the board's guests share one core among their shards
        EXPECT_LE(worst, 30U);
    }
    expect_no_reply_fifo();
}

#ifdef IHM_PYTHON
class PythonLauncher : public LinkTest, public ::testing::WithParamInterface<ExampleCase> {};

// The guide's Python launchers on the module, iterated and in asyncio,
// under the same thousand callers: each other caller gets its own answer;
// Ctrl-C is a KeyboardInterrupt, with the FIFO removed.
TEST_P(PythonLauncher, ServesAThousandCallersAndEndsOnCtrlC)
{
    const auto launcher = start_example(dir_, GetParam());
    ASSERT_TRUE(wait_until_served(*launcher, request_fifo())) << launcher->errors();
    const Soak got = soak(dir_, 1000, [&] { launcher->read_available(); });
    EXPECT_EQ(got.hung, 0);
    EXPECT_EQ(got.wrong, std::vector<std::string>{}) << launcher->errors();
    EXPECT_GT(got.own, 0);
    EXPECT_GT(got.ended, 0);
    // A caller killed last leaves its FIFO; the next one takes it over.
    EXPECT_EQ(run_client_until_not_busy(dir_, {"1"}, ms(10000)).out, "1\n");
    launcher->signal(SIGINT);
    const Outcome o = launcher->finish(ms(10000));
    EXPECT_NE(o.err.find("KeyboardInterrupt"), std::string::npos) << o.status << o.err;
    EXPECT_EQ(o.signal, SIGINT) << o.status << o.err;
    EXPECT_EQ(fifo_dir(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(, PythonLauncher,
                         ::testing::Values(ExampleCase{"sync", EXAMPLE_PY, IHM_PYTHON},
                                           ExampleCase{"asyncio", EXAMPLE_PY_ASYNCIO, IHM_PYTHON}),
                         CaseName());
#endif

// ---- what stands at the reply path -----------------------------------------

struct NotAFifoCase {
    const char *name;
    bool link; // a symbolic link to a FIFO elsewhere, else a regular file
};

class NotACallersFifo : public LinkTest, public ::testing::WithParamInterface<NotAFifoCase> {};

// Whoever may write the request FIFO and the folder puts something that is
// no FIFO at the reply path and sends a request: the launcher neither
// writes into it nor opens what a link there names (a launcher of root's
// would open any file or device for writing).
TEST_P(NotACallersFifo, IsNeitherWrittenNorOpened)
{
    // The stand-in, which logs each request it takes, answered or not.
    LanceurDemo launcher(dir_);
    const std::string elsewhere = dir_ + "/elsewhere.fifo";
    int target = -1;
    if (GetParam().link) {
        ASSERT_EQ(mkfifo(elsewhere.c_str(), 0600), 0) << strerror(errno);
        // Read side held: a writer coming and going shows as a hang-up.
        target = open(elsewhere.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(target, 0) << strerror(errno);
        ASSERT_EQ(symlink(elsewhere.c_str(), reply_fifo().c_str()), 0) << strerror(errno);
    } else {
        const int file = open(reply_fifo().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(file, 0) << strerror(errno);
        close(file);
    }
    const int request = open(request_fifo().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(request, 0) << strerror(errno);
    ASSERT_EQ(write(request, "9", 1), 1);
    close(request);
    // Dealt with once its line is whole: it answers before it waits again,
    // and a stop is taken only in a wait.
    EXPECT_TRUE(wait_until(ms(10000), [&] {
        launcher.read_available();
        const std::size_t at = launcher.output().find("requête");
        return at != std::string::npos && launcher.output().find('\n', at) != std::string::npos;
    })) << launcher.output();
    const Outcome o = launcher.stop();
    struct stat st {};
    ASSERT_EQ(lstat(reply_fifo().c_str(), &st), 0);
    if (GetParam().link) {
        pollfd p{target, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 0), 0) << "the FIFO the link names was opened for writing: " << o.out;
        close(target);
    } else {
        EXPECT_EQ(st.st_size, 0) << "the launcher wrote into a regular file: " << o.out;
    }
}

INSTANTIATE_TEST_SUITE_P(, NotACallersFifo,
    ::testing::Values(NotAFifoCase{"regular_file", false}, NotAFifoCase{"link_to_a_fifo", true}), CaseName());

} // namespace
